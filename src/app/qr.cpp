#include "app/qr.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"

namespace orvelo {

namespace {

constexpr int kImageSize = 512;
constexpr int kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void appendToString(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// Draws the symbol with its quiet zone scaled to fill the whole image; 1-bit grey.
Result<std::string> drawPNG(const QRcode& code) {
  const int modules = code.width + 2 * kQuietZone;
  // Row of the image -> module row (and the same for columns): floor(y * modules / size).
  std::vector<int> moduleOf(kImageSize);
  for (int p = 0; p < kImageSize; ++p) moduleOf[p] = p * modules / kImageSize - kQuietZone;
  auto dark = [&](int mx, int my) {
    if (mx < 0 || my < 0 || mx >= code.width || my >= code.width) return false;
    return (code.data[my * code.width + mx] & 1) != 0;
  };

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Error("no se pudo crear la imagen QR");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error("no se pudo crear la imagen QR");
  }
  std::vector<png_byte> row((kImageSize + 7) / 8);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error("no se pudo crear la imagen QR");
  }
  png_set_write_fn(png, &out, appendToString, nullptr);
  png_set_IHDR(png, info, kImageSize, kImageSize, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Rows of a QR image repeat whole runs of bytes; filtering finds nothing more to gain.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  int rowModule = -1 - kQuietZone;  // the module row that `row` holds
  for (int y = 0; y < kImageSize; ++y) {
    if (moduleOf[y] != rowModule) {  // pixel rows of one module row are all alike
      rowModule = moduleOf[y];
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < kImageSize; ++x) {
        if (!dark(moduleOf[x], rowModule)) row[x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool isAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text goes through the library's own choice of segments (digits, upper-case
// letters, bytes). Other text is sent as bytes behind the ECI designator for UTF-8, so
// that readers do not guess another character set (Shift JIS, Latin-1) for it.
QRcode* encode(const std::string& text) {
  if (isAscii(text) && text.find('\0') == std::string::npos)
    return QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M),
                                                          QRinput_free);
  if (!input) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (!isAscii(text) && QRinput_appendECIheader(input.get(), 26) != 0) return nullptr;
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()), bytes) != 0)
    return nullptr;
  return QRcode_encodeInput(input.get());
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size_t left = bytes.size() - i) {
    unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> qrCodeDataURL(const std::string& text) {
  const std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return Error("no hay texto que codificar");

  // Version 0 asks for the smallest version that holds the text. The library tries the
  // eight masks in order and keeps a later one only when its penalty is strictly lower.
  errno = 0;
  std::unique_ptr<QRcode, QRFree> code(encode(trimmed));
  if (!code) {
    if (errno == ERANGE) return Error("content too long to encode");
    return Error(std::string("no se pudo codificar el código QR: ") + std::strerror(errno));
  }
  auto png = drawPNG(*code);
  if (!png) return png.error();
  return "data:image/png;base64," + base64Encode(png.value());
}

}  // namespace orvelo
