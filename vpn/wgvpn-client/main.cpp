/*
 * Hands the command line straight to the daemon entry point.
 */
#include "wgvpn_daemon.h"

int main(int argc, char **argv)
{
    return run_wgvpn(argc, argv);
}
