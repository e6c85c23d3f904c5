// Compression of map blocks and node metadata: zlib for serialisation versions 11 and up,
// the old run-length form below that, for old worlds and old peers. Any thread may call.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include "util/irrlichttypes.h"
#include "util/pointer.h"

// Decompressed bytes allowed when the caller names no smaller limit. Callers that know
// their record's size pass it.
constexpr size_t DECOMPRESS_DEFAULT_MAX = 16 * 1024 * 1024;

// Writes a description of zlib status `code` to dstream as one "zerr: " line.
void zerr(int code);

// A zlib stream at the default level; empty input writes nothing. Throws
// SerializationError if zlib fails.
void compressZlib(const SharedBuffer<u8> &data, std::ostream &os);
void compressZlib(const std::string &data, std::ostream &os);

// Inflates one zlib stream from `is`. Bytes read past its end are put back (by seeking,
// or by unget where the stream cannot seek), so the next reader finds what follows. Input
// that ends before the zlib stream does is not an error: the caller checks the size.
// Throws SerializationError on corrupt data or when more than `max_output` bytes come out.
void decompressZlib(std::istream &is, std::ostream &os, size_t max_output = DECOMPRESS_DEFAULT_MAX);
// The same straight into `dest`, which holds `size` bytes; the bytes produced. More than
// `size` bytes is the "output too large" error.
size_t decompressZlib(std::istream &is, u8 *dest, size_t size);

// Dispatch on the record's serialisation version: below 11 the run-length form, otherwise
// zlib. The run-length reader throws SerializationError "decompress: stream ended halfway"
// when the input ends early, and refuses an announced total above `max_output` before
// writing anything.
void compress(const SharedBuffer<u8> &data, std::ostream &os, u8 version);
void decompress(std::istream &is, std::ostream &os, u8 version,
                size_t max_output = DECOMPRESS_DEFAULT_MAX);
// The same into `dest`, which holds `size` bytes; the bytes produced.
size_t decompress(std::istream &is, u8 *dest, size_t size, u8 version);
