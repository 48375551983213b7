/*
 * Hands the arguments to mwan_main and returns its exit status.
 */
#include "mwan.h"

int main(int argc, char **argv)
{
    return mwan_main(argc, argv);
}
