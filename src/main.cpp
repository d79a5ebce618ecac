#include <cstdio>

#include "zelvorin.h"

int main(int argc, char **argv)
{
    return zelvorin_main(argc, argv, stdout);
}
