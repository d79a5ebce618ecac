// The rest of a stream read into memory up to a cap, for the inputs that
// are taken whole: palette files, save states and ROMs.
#ifndef STREAM_REST_H
#define STREAM_REST_H

#include <cstddef>
#include <cstdio>
#include <string>

enum class RestRead { Done, TooLarge, Failed };

// Appends what is left of the stream to `bytes`, until its end or until
// `bytes` holds more than `max` (TooLarge); Failed on a read error, with
// errno telling why.
RestRead read_rest(std::FILE *fp, std::string &bytes, std::size_t max);

#endif
