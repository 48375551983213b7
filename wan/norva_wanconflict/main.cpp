/*
 * Passes the command line to conflict_main and returns its exit status.
 */
#include "conflict.h"

int main(int argc, char **argv)
{
    return conflict_main(argc, argv);
}
