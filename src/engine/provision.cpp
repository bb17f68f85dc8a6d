/*
 * Installs an executable from a gzip image and skips the work when the digest record shows that
 * the same image is already in place. The image's header is checked first, then all of its members
 * are expanded in memory, and the result goes through a temporary file to its final name. The
 * record is written last, so it can only describe an installation that got that far.
 */
#include "engine/provision.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "base/sha256.h"
#include "platform/files.h"

namespace orvelo {

namespace {

// Checks the gzip member header at the start of `in` (RFC 1952, section 2.3).
Err checkGzipHeader(std::span<const unsigned char> in) {
  const Error incomplete("cabecera gzip incompleta");
  if (in.size() < 10) return incomplete;
  if (in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return Error("cabecera gzip no válida");
  const unsigned flags = in[3];
  if (flags & 0xe0) return Error("cabecera gzip no válida");
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (in.size() < pos + 2) return incomplete;
    // The length is little-endian and is added unchecked, so pos may now lie past the end: a
    // 12-byte input that declares 100 extra bytes gives 112. The checks below, down to the last
    // one, catch that before anything is read there.
    pos += 2 + (in[pos] | (in[pos + 1] << 8));
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    while (pos < in.size() && in[pos] != 0) ++pos;
    if (pos >= in.size()) return incomplete;
    ++pos;
  }
  if (flags & 0x02) {  // FHCRC: the low 16 bits of the header's CRC-32
    if (in.size() < pos + 2) return incomplete;
    // The sum covers the header up to this field, not the field itself.
    uLong crc = crc32(0L, in.data(), static_cast<uInt>(pos));
    if ((crc & 0xffff) != static_cast<uLong>(in[pos] | (in[pos + 1] << 8))) {
      return Error("suma de control de la cabecera gzip no válida");
    }
    pos += 2;
  }
  if (pos > in.size()) return incomplete;
  return {};
}

// Expands every gzip member of `in`; zlib checks each member's CRC-32 and length.
Result<std::string> gunzip(std::span<const unsigned char> in) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Adding 16 makes zlib accept the gzip wrapper alone, not a zlib or raw stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("zlib: no se pudo iniciar");
  std::string out;
  // The trailer's length field (size mod 2^32) is a good first guess of the size.
  if (in.size() >= 4) {
    const unsigned char* t = in.data() + in.size() - 4;
    size_t hint = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<size_t>(t[3]) << 24);
    // The field may be wrong or describe only the last of several members, so it is capped at 1
    // GiB and serves as a reservation; the loop grows the string as needed.
    out.reserve(std::min<size_t>(hint, size_t{1} << 30));
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t inLeft = in.size();
  const size_t kChunk = size_t{1} << 20;
  Err err;
  for (;;) {
    if (zs.avail_in == 0) {
      // avail_in is narrower than size_t on 64-bit systems, so the input is handed over in pieces
      // of at most 1 GiB.
      zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
      inLeft -= zs.avail_in;
    }
    const size_t before = out.size();
    out.resize(before + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kChunk);
    int r = inflate(&zs, Z_NO_FLUSH);
    // Cuts the chunk back to the bytes inflate really wrote, so the next round appends without a
    // gap.
    out.resize(before + kChunk - zs.avail_out);
    if (r == Z_STREAM_END) {
      if (zs.avail_in == 0 && inLeft == 0) break;
      // Another member follows, as gzip itself allows.
      const size_t consumed = static_cast<size_t>(zs.next_in - in.data());
      if (auto h = checkGzipHeader(in.subspan(consumed))) {
        err = Error("datos no válidos tras el final del flujo gzip");
        break;
      }
      // The reset leaves next_in and avail_in alone, so decoding goes on at the next member's
      // first byte.
      inflateReset(&zs);
      continue;
    }
    if (r == Z_OK) continue;
    // Output space is fresh in each round, so no progress with all input used up means that the
    // stream was cut short.
    if (r == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) {
      err = Error("el flujo gzip termina antes de tiempo");
    } else {
      err = Error(zs.msg ? zs.msg : zError(r));
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return *err;
  return out;
}

}  // namespace

std::string executableName(const std::string& base) { return base + kExecutableSuffix; }

Result<std::string> ensureBinary(const std::string& dataDir, const std::string& base,
                                 std::span<const unsigned char> image) {
  const std::string dir = joinPath(dataDir, "runtime");
  if (auto err = makeDirs(dir, 0700)) return *err;

  const std::string exe = joinPath(dir, executableName(base));
  const std::string record = exe + ".sha256";
  const std::string tmp = exe + ".tmp";

  // The digest is taken over the compressed image, so an installed copy is recognised without
  // expanding anything. The executable's own bytes are not compared, only its existence.
  const std::string digest = sha256Hex(image);
  if (auto have = readFileWhole(record); have && have.value() == digest && pathExists(exe)) {
    return exe;
  }

  if (auto err = checkGzipHeader(image)) {
    return wrap("no se pudo leer el motor " + base, *err);
  }
  auto content = gunzip(image);
  if (!content) return wrap("no se pudo descomprimir el motor " + base, content.error());

  // Durable before the rename: a record must never vouch for a file whose bytes are lost.
  if (auto err = writeFileWhole(tmp, content.value(), 0700, /*durable=*/true)) {
    return wrap("no se pudo extraer el motor " + base, *err);
  }
  if (auto err = renameReplacing(tmp, exe)) {
    removeFile(tmp);
    return wrap("no se pudo instalar el motor " + base, *err);
  }
  // If the program stops before this write, an outdated or missing record makes the next call
  // install again.
  if (auto err = writeFileWhole(record, digest, 0600)) return *err;
  return exe;
}

}  // namespace orvelo
