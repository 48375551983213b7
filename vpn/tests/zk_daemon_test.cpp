#include "zk_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ZemlinkInvitation, takes_the_first_uuid_of_the_url)
{
    struct row {
        const char *url;
        const char *uuid;
    } rows[] = {
        {"https://x.example/i/6fa459ea-ee8a-3ca4-894e-db77e160355e?x=1", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
        {"6FA459EA-EE8A-3CA4-894E-DB77E160355E-00000000-0000-0000-0000-000000000000",
         "6FA459EA-EE8A-3CA4-894E-DB77E160355E"},
        {"https://x.example/i/6fa459ea-ee8a-3ca4-894e-db77e16035", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        char uuid[64] = "unchanged";
        bool found = extract_uuid_secret(r.url, uuid, sizeof uuid);
        EXPECT_EQ(found, r.uuid != nullptr) << r.url;
        if (r.uuid) {
            EXPECT_STREQ(uuid, r.uuid);
        }
    }
}

// Computed with Python's hashlib: base64url(sha512(scrypt(uuid, salt, 16384, 8, 1, 64))), no padding.
TEST(ZemlinkInvitation, token_is_the_url_safe_hash_of_the_scrypt_key)
{
    std::string salt;
    for (int i = 0; i < 8; ++i)
        salt += "0123456789ABCDEF";
    char token[128];
    ASSERT_EQ(derive_token_from_secret("6fa459ea-ee8a-3ca4-894e-db77e160355e", salt.c_str(), token, sizeof token), 0);
    EXPECT_STREQ(token, "QYvTnJLoJIbwDs-8iNgpOV2RKf9jMDmi86DVB7IRBmlE6wHtKQxrCg27LttBq-7_nPJ6mWtTkrfDW_vVX7BYyw");
    char small[86];
    EXPECT_EQ(derive_token_from_secret("6fa459ea-ee8a-3ca4-894e-db77e160355e", salt.c_str(), small, sizeof small), -1);
}

TEST(ZemlinkReconnect, spawns_the_wrapper_with_connect_token_secret_site)
{
    char dir[] = "/tmp/zk-spawn-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string stub = std::string(dir) + "/cli";
    std::string out = std::string(dir) + "/argv";
    {
        std::ofstream f(stub);
        f << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > " << out << "\n";
    }
    chmod(stub.c_str(), 0755);
    for (const char *site : {"Home Office", ""}) {
        int pid = spawn_reconnect(stub.c_str(), "tok'en", "sec ret", site);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream f(out);
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_EQ(text.str(), std::string("[") + stub + "][connect][tok'en][sec ret][" + site + "]");
    }
    EXPECT_EQ(spawn_reconnect((std::string(dir) + "/missing").c_str(), "t", "s", ""), -1);
    unlink(out.c_str());
    unlink(stub.c_str());
    rmdir(dir);
}

} // namespace
