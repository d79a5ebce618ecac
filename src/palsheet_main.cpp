/*
 * Program entry: passes the command line on and returns its exit status.
 */
#include "palsheet.h"

int main(int argc, char **argv)
{
    return palsheet_main(argc, argv);
}
