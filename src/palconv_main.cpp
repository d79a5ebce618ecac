#include "palconv.h"

int main(int argc, char **argv)
{
    return palconv_main(argc, argv);
}
