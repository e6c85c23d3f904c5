#include "util/compression.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "util/debug.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// Bytes of output per deflate or inflate call, and of input per read when inflating.
constexpr size_t CHUNK = 16384;
// Versions from this one up use zlib.
constexpr u8 ZLIB_FIRST_VERSION = 11;

// Ends an initialised zlib stream however the call is left. zlib keeps a pointer back to
// the z_stream, so the stream itself must stay where it was initialised.
class ZStreamEnd
{
public:
	typedef int (*EndFunc)(z_streamp);
	ZStreamEnd(z_stream &z, EndFunc end) : m_z(z), m_end(end) {}
	~ZStreamEnd() { m_end(&m_z); }
	ZStreamEnd(const ZStreamEnd &) = delete;
	ZStreamEnd &operator=(const ZStreamEnd &) = delete;

private:
	z_stream &m_z;
	EndFunc m_end;
};

void compressZlibBytes(const u8 *data, size_t size, std::ostream &os)
{
	z_stream z{};
	if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
		throw SerializationError("compressZlib: deflateInit failed");
	const ZStreamEnd end(z, deflateEnd);
	if (size == 0)
		return;

	u8 out[CHUNK];
	int status;
	do {
		// zlib counts input in uInt; anything larger goes in several pieces.
		if (z.avail_in == 0 && size > 0) {
			z.next_in = const_cast<Bytef *>(data);
			z.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
			data += z.avail_in;
			size -= z.avail_in;
		}
		z.next_out = out;
		z.avail_out = CHUNK;
		status = deflate(&z, size > 0 ? Z_NO_FLUSH : Z_FINISH);
		if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
			zerr(status);
			throw SerializationError("compressZlib: deflate failed");
		}
		os.write(reinterpret_cast<const char *>(out), CHUNK - z.avail_out);
	} while (status != Z_STREAM_END);
}

// Our reads ask for more than the record may hold, so reaching the end of the stream
// there is no failure of the caller's; undo it, and put back what zlib did not use.
void putBack(std::istream &is, uInt count)
{
	if (is.bad())
		return;
	is.clear();
	if (count == 0)
		return;
	is.seekg(-static_cast<std::streamoff>(count), std::ios_base::cur);
	if (!is.fail())
		return;
	is.clear();
	for (uInt i = 0; i < count; i++) {
		if (is.unget())
			continue;
		dstream << "unget #" << i << " failed" << std::endl;
		dstream << "fail=" << (is.fail() ? 1 : 0) << " bad=" << (is.bad() ? 1 : 0)
		        << std::endl;
		throw SerializationError("decompressZlib: unget failed");
	}
}

bool isInflateFailure(int status)
{
	return status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
	       status == Z_STREAM_ERROR;
}

// One zlib stream read from `is` in pieces, its output going wherever each call asks.
class StreamInflater
{
public:
	explicit StreamInflater(std::istream &is) : m_is(is)
	{
		if (inflateInit(&m_z) != Z_OK)
			throw SerializationError("dcompressZlib: inflateInit failed");
	}
	~StreamInflater() { inflateEnd(&m_z); }
	StreamInflater(const StreamInflater &) = delete;
	StreamInflater &operator=(const StreamInflater &) = delete;

	// True once the stream or the input has ended.
	bool done() const { return m_done; }

	// Inflates into `out`, which holds `room` bytes (at most UINT_MAX); the bytes written.
	size_t inflateInto(u8 *out, size_t room)
	{
		// Without input, zlib may still hold output that did not fit last time.
		if (m_z.avail_in == 0 && !refill() && !m_output_was_full) {
			m_done = true;
			return 0;
		}
		m_z.next_out = out;
		m_z.avail_out = static_cast<uInt>(room);
		// Z_FINISH spares zlib its copy into the sliding window when the stream ends in
		// this call; otherwise it only reports Z_BUF_ERROR and goes on as usual.
		const int status = inflate(&m_z, Z_FINISH);
		if (isInflateFailure(status)) {
			zerr(status);
			throw SerializationError("decompressZlib: inflate failed");
		}
		m_done = status == Z_STREAM_END;
		m_output_was_full = m_z.avail_out == 0;
		return room - m_z.avail_out;
	}

	// Puts back what was read past the end of the stream.
	void finish() { putBack(m_is, m_z.avail_in); }

private:
	bool refill()
	{
		m_is.read(reinterpret_cast<char *>(m_in), CHUNK);
		const std::streamsize n = m_is.gcount();
		m_z.next_in = m_in;
		m_z.avail_in = static_cast<uInt>(n);
		return n > 0;
	}

	std::istream &m_is;
	z_stream m_z{};
	bool m_done = false;
	bool m_output_was_full = false;
	u8 m_in[CHUNK];
};

// An output sink of fixed size: the decompressor's own limit keeps it from ever being
// asked for more.
class FixedOutBuf : public std::streambuf
{
public:
	FixedOutBuf(u8 *data, size_t size)
	{
		char *begin = reinterpret_cast<char *>(data);
		setp(begin, begin + size);
	}
	size_t written() const { return pptr() - pbase(); }
};

void compressLegacy(const u8 *data, u32 size, std::ostream &os)
{
	if (size == 0)
		return;
	std::vector<u8> out(4);
	writeU32(out.data(), size);
	u8 current = data[0];
	u8 count = 0;
	for (u32 i = 1; i < size; i++) {
		if (data[i] != current || count == 255) {
			out.push_back(count);
			out.push_back(current);
			current = data[i];
			count = 0;
		} else {
			count++;
		}
	}
	out.push_back(count);
	out.push_back(current);
	os.write(reinterpret_cast<const char *>(out.data()), out.size());
}

void readLegacy(std::istream &is, u8 *buf, std::streamsize n)
{
	is.read(reinterpret_cast<char *>(buf), n);
	if (is.gcount() != n)
		throw SerializationError("decompress: stream ended halfway");
}

void decompressLegacy(std::istream &is, std::ostream &os, size_t max_output)
{
	u8 head[4];
	readLegacy(is, head, 4);
	const u32 total = readU32(head);
	if (total > max_output)
		throw SerializationError("decompress: output too large");

	// Runs that overshoot the total go on until the input or the limit runs out.
	size_t produced = 0;
	u8 run[256];
	do {
		u8 pair[2];
		readLegacy(is, pair, 2);
		const size_t n = pair[0] + 1;
		if (n > max_output - produced)
			throw SerializationError("decompress: output too large");
		std::memset(run, pair[1], n);
		os.write(reinterpret_cast<const char *>(run), n);
		produced += n;
	} while (produced != total);
}
} // namespace

void zerr(int code)
{
	dstream << "zerr: ";
	switch (code) {
	case Z_DATA_ERROR:
		dstream << "invalid or incomplete deflate data";
		break;
	case Z_MEM_ERROR:
		dstream << "out of memory";
		break;
	default:
		dstream << "return value = " << code;
	}
	dstream << std::endl;
}

void compressZlib(const SharedBuffer<u8> &data, std::ostream &os)
{
	compressZlibBytes(*data, data.getSize(), os);
}

void compressZlib(const std::string &data, std::ostream &os)
{
	compressZlibBytes(reinterpret_cast<const u8 *>(data.data()), data.size(), os);
}

void decompressZlib(std::istream &is, std::ostream &os, size_t max_output)
{
	StreamInflater inflater(is);
	u8 out[CHUNK];
	size_t produced = 0;
	while (!inflater.done()) {
		const size_t have = inflater.inflateInto(out, CHUNK);
		if (have > max_output - produced)
			throw SerializationError("decompressZlib: output too large");
		os.write(reinterpret_cast<const char *>(out), have);
		produced += have;
	}
	inflater.finish();
}

size_t decompressZlib(std::istream &is, u8 *dest, size_t size)
{
	StreamInflater inflater(is);
	size_t produced = 0;
	while (!inflater.done() && produced < size)
		produced += inflater.inflateInto(dest + produced,
		                                 std::min<size_t>(size - produced, UINT_MAX));
	// A full buffer may still leave the stream's check value, or more output, unread.
	u8 probe;
	while (!inflater.done())
		if (inflater.inflateInto(&probe, 1) > 0)
			throw SerializationError("decompressZlib: output too large");
	inflater.finish();
	return produced;
}

void compress(const SharedBuffer<u8> &data, std::ostream &os, u8 version)
{
	if (version < ZLIB_FIRST_VERSION)
		compressLegacy(*data, data.getSize(), os);
	else
		compressZlib(data, os);
}

void decompress(std::istream &is, std::ostream &os, u8 version, size_t max_output)
{
	if (version < ZLIB_FIRST_VERSION)
		decompressLegacy(is, os, max_output);
	else
		decompressZlib(is, os, max_output);
}

size_t decompress(std::istream &is, u8 *dest, size_t size, u8 version)
{
	if (version >= ZLIB_FIRST_VERSION)
		return decompressZlib(is, dest, size);
	FixedOutBuf buf(dest, size);
	std::ostream os(&buf);
	decompressLegacy(is, os, size);
	return buf.written();
}
