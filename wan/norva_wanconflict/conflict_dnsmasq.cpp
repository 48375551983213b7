// Rewriting the LAN's dnsmasq configuration for a new DHCP range.
#include "conflict.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kAutoMark[] = "  # AUTO-GENERATED (WAN/LAN conflict fallback)\n";

std::string rewrite_dnsmasq_conf(const std::string &old_content, const char *range_line)
{
    std::string marked = std::string(range_line) + kAutoMark;
    std::string out;
    out.reserve(old_content.size() + marked.size());
    bool replaced = false;
    size_t pos = 0;
    while (pos < old_content.size()) {
        size_t eol = old_content.find('\n', pos);
        size_t next = eol == std::string::npos ? old_content.size() : eol + 1;
        if (old_content.compare(pos, 11, "dhcp-range=") == 0) {
            // The marked line brings its own newline.
            out += marked;
            replaced = true;
        } else {
            out.append(old_content, pos, next - pos);
        }
        pos = next;
    }
    if (replaced)
        return out;
    out = old_content;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += marked;
    return out;
}

static int write_all(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int replace_file(const char *path, const std::string &content, unsigned mode, const struct stat *owner)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return -1;
    int saved = 0;
    if (write_all(fd, content) != 0 || (owner && fchown(fd, owner->st_uid, owner->st_gid) != 0) ||
        fchmod(fd, mode) != 0 || fsync(fd) != 0)
        saved = errno;
    if (close(fd) != 0 && saved == 0)
        saved = errno;
    if (saved == 0 && rename(tmp.c_str(), path) != 0)
        saved = errno;
    if (saved != 0) {
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

static int read_whole_file(const char *path, std::string *content, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    content->clear();
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
        content->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

int update_dnsmasq_conf(const char *conf_path, const char *range_line)
{
    std::string old_content;
    struct stat st;
    if (read_whole_file(conf_path, &old_content, &st) != 0) {
        // Writing the range line alone would throw the rest of the file away.
        fprintf(stderr, "[ERROR] Failed to read %s: %s\n", conf_path, strerror(errno));
        return -1;
    }
    unsigned mode = static_cast<unsigned>(st.st_mode & 07777);

    std::string base_copy(conf_path);
    char backup[4200];
    snprintf(backup, sizeof backup, "/tmp/%s.bak", basename(&base_copy[0]));
    // /tmp is everyone's: a fresh file renamed over the name cannot be made
    // to write through a link someone planted there.
    if (replace_file(backup, old_content, mode) != 0)
        fprintf(stderr, "[ERROR] Failed to write %s: %s\n", backup, strerror(errno));

    // A configuration kept elsewhere and linked here is rewritten where it
    // lives: renaming over the link would leave dnsmasq's real file as it was.
    char *target = realpath(conf_path, nullptr);
    if (!target) {
        fprintf(stderr, "[ERROR] Failed to resolve %s: %s\n", conf_path, strerror(errno));
        return -1;
    }
    std::string new_content = rewrite_dnsmasq_conf(old_content, range_line);
    // The owner and mode of the file dnsmasq reads stay as an in-place write
    // would keep them.
    int rc = replace_file(target, new_content, mode, &st);
    if (rc != 0)
        fprintf(stderr, "[ERROR] Failed to write %s: %s\n", target, strerror(errno));
    free(target);
    return rc;
}
