/*
 * Entry point: passes the command line to run_zemlink and returns its result as the exit code.
 */
#include "zk_daemon.h"

int main(int argc, char **argv)
{
    return run_zemlink(argc, argv);
}
