/*
 * Reads in pieces of up to 64 KiB, so `bytes` may pass `max` by one piece before reading stops.
 */
#include "stream_rest.h"

RestRead read_rest(std::FILE *fp, std::string &bytes, std::size_t max)
{
    char chunk[65536];
    std::size_t got;
    while (bytes.size() <= max && (got = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        bytes.append(chunk, got);
    if (std::ferror(fp))
        return RestRead::Failed;
    return bytes.size() > max ? RestRead::TooLarge : RestRead::Done;
}
