/*
 * hciconfig stand-in for the test guest: "hciconfig hciN up|down" brings the
 * adapter up or down through the kernel's HCI ioctls, which is all the tools
 * ask of it. 0 on success (also when already in that state).
 */
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char *end = NULL;
    unsigned long id = argc == 3 && strncmp(argv[1], "hci", 3) == 0 ? strtoul(argv[1] + 3, &end, 10) : 0;
    if (argc != 3 || !end || *end || end == argv[1] + 3 || id > 0xFFFF ||
        (strcmp(argv[2], "up") != 0 && strcmp(argv[2], "down") != 0)) {
        fprintf(stderr, "usage: hciconfig hciN up|down\n");
        return 1;
    }
    int sk = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (sk < 0) {
        perror("hciconfig: socket");
        return 1;
    }
    int up = strcmp(argv[2], "up") == 0;
    if (ioctl(sk, up ? HCIDEVUP : HCIDEVDOWN, id) < 0 && !(up && errno == EALREADY)) {
        fprintf(stderr, "Can't %s device hci%lu: %s (%d)\n", up ? "init" : "down", id, strerror(errno), errno);
        close(sk);
        return 1;
    }
    close(sk);
    return 0;
}
