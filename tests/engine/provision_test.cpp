/*
 * Checks how ensureBinary installs the media server from a gzip image: it expands the image to a
 * temporary file, renames that to the executable and then writes the SHA-256 of the compressed
 * image beside it as a record. A later call with a matching record and an executable in place
 * writes nothing. The fixture compresses made-up content into a small image, and the tests compare
 * the resulting files, modes and error texts. The digest function behind the record is tested
 * first, against fixed values.
 */
#include "engine/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "../platform/test_support.h"
#include "base/sha256.h"
#include "platform/files.h"

namespace orvelo {
namespace {

using testing::TempDir;

// Compresses in a single deflate call, which can finish because the output buffer is sized with
// deflateBound beforehand. The buffer is then cut to the bytes really written.
std::string gzipBytes(const std::string& data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A view, not a copy: the string must outlive every use of the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Tells whether a file was touched: a replacement by rename brings another inode, and a write in
// place brings a new modification time.
struct Snapshot {
  ino_t ino;
  timespec mtime;
  bool operator==(const Snapshot& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Snapshot snap(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
unsigned modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  // Drops the file type and keeps the permission bits, so folders and files compare with the same
  // plain numbers.
  return st.st_mode & 07777;
}

// The published test vectors, and lengths around the 64-byte block and its padding.
TEST(Sha256Hex, KnownDigests) {
  std::string varied;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 256; ++b) varied += static_cast<char>(b);
  }
  // The 1024 bytes so far fill 16 blocks. With 55 more, the padding just fits the last block: 55 +
  // 1 marker byte + 8 length bytes = 64. The 56-byte text below is one too long for that and needs
  // a further block.
  varied += std::string(55, 'x');
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {varied, "415c3b5c395cb8896358cda2f03a8c43395029c22ed119c0e76617d75c9b65e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(bytes(c.data)), c.want) << c.data.size() << " bytes";
}

class EnsureBinary : public ::testing::Test {
 protected:
  // Some kilobytes of varied content, like a small executable.
  std::string content = [] {
    std::string s;
    // The product stays below 400 million for the largest i, so it does not overflow an int; the
    // cast then keeps its low byte.
    for (int i = 0; i < 50000; ++i) s += static_cast<char>((i * 7919) >> 3);
    return s;
  }();
  // Has to be declared after content, which it compresses while the fixture is built.
  std::string image = gzipBytes(content);
  TempDir tmp{"install"};
  std::string data = tmp / "data dir";
  std::string exe = data + "/runtime/mediamtx";
  std::string record = exe + ".sha256";

  // Reads image at the time of the call, so a test can put another image there first.
  Result<std::string> install() { return ensureBinary(data, "mediamtx", bytes(image)); }
};

TEST_F(EnsureBinary, FirstInstallLeavesExecutableAndRecordOnly) {
  auto r = install();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), exe);
  EXPECT_EQ(executableName("mediamtx"), "mediamtx");
  EXPECT_EQ(testing::readFile(exe), content);
  EXPECT_EQ(modeOf(exe), 0700u);
  EXPECT_EQ(modeOf(data + "/runtime"), 0700u);
  const std::string rec = testing::readFile(record);
  EXPECT_EQ(rec.size(), 64u);
  // The record is the digest of the compressed image, so checking an install needs no
  // decompression.
  EXPECT_EQ(rec, sha256Hex(bytes(image)));
  EXPECT_EQ(rec.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_FALSE(testing::fileExists(exe + ".tmp"));
}

TEST_F(EnsureBinary, CurrentInstallWritesNothing) {
  ASSERT_TRUE(install());
  // Only the record and the file's presence count; the executable's bytes are not compared.
  ASSERT_FALSE(writeFileWhole(exe, "changed by hand", 0700));
  // Taken after the edit by hand, so that a difference can only come from the second install.
  const Snapshot e = snap(exe), rec = snap(record);
  auto r = install();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), exe);
  EXPECT_TRUE(snap(exe) == e);
  EXPECT_TRUE(snap(record) == rec);
  EXPECT_EQ(testing::readFile(exe), "changed by hand");
}

TEST_F(EnsureBinary, RecordsThatDoNotMatchExactlyReinstall) {
  const std::string digest = sha256Hex(bytes(image));
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string record;  // empty: no record
    bool exePresent;
  } cases[] = {
      {"trailing line feed", digest + "\n", true},
      {"upper-case digits", upper, true},
      {"digest of the expanded file", sha256Hex(bytes(content)), true},
      {"executable missing", digest, false},
      {"record missing", "", true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(makeDirs(data + "/runtime", 0700));
    // Each case starts without either file, so nothing from the case before can make an install
    // look current.
    unlink(exe.c_str());
    unlink(record.c_str());
    if (c.exePresent) {
      // Content that differs from the image's shows whether the executable was really replaced.
      ASSERT_FALSE(writeFileWhole(exe, "old", 0700));
    }
    if (!c.record.empty()) {
      ASSERT_FALSE(writeFileWhole(record, c.record, 0600));
    }

    auto r = install();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(testing::readFile(exe), content) << c.name;
    EXPECT_EQ(testing::readFile(record), digest) << c.name;
  }
}

TEST_F(EnsureBinary, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the executable's place cannot be replaced by a file.
  ASSERT_FALSE(makeDirs(exe + "/inside", 0700));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no se pudo instalar el motor mediamtx: rename " + exe + ".tmp " + exe + ": Is a directory");
  EXPECT_FALSE(testing::fileExists(exe + ".tmp"));
  // The record comes after the rename, so a failed install leaves no digest that a later call
  // could match.
  EXPECT_FALSE(testing::fileExists(record));
}

TEST_F(EnsureBinary, FailuresOfEachStep) {
  std::string badCrc = image;
  // A gzip stream ends with 4 bytes of CRC and 4 of length, so the sixth byte from the end belongs
  // to the CRC. The data and the length stay right, and only the checksum can fail.
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    // Puts an obstacle in the way of one step. An ASSERT in it leaves the lambda alone, not the
    // test.
    std::function<void()> prepare;
    std::string img;
    std::string want;
  } cases[] = {
      {"not gzip", [] {}, "plain bytes, not compressed", "no se pudo leer el motor mediamtx: cabecera gzip no válida"},
      {"empty image", [] {}, "", "no se pudo leer el motor mediamtx: cabecera gzip incompleta"},
      {"cut short", [] {}, image.substr(0, image.size() / 2),
       "no se pudo descomprimir el motor mediamtx: el flujo gzip termina antes de tiempo"},
      {"bad checksum", [] {}, badCrc, "no se pudo descomprimir el motor mediamtx: incorrect data check"},
      {"temporary file not writable", [&] { ASSERT_FALSE(makeDirs(exe + ".tmp", 0700)); }, image,
       "no se pudo extraer el motor mediamtx: open " + exe + ".tmp: Is a directory"},
      {"record not writable", [&] { ASSERT_FALSE(makeDirs(record, 0700)); }, image,
       "open " + record + ": Is a directory"},
  };
  // The case of the record that cannot be written must stay last, because the check after the loop
  // reads the executable it leaves.
  for (const auto& c : cases) {
    std::error_code ec;
    // Also clears the folders that earlier cases put where files belong; with the error code
    // argument, a failure does not throw.
    std::filesystem::remove_all(data, ec);
    c.prepare();
    auto r = ensureBinary(data, "mediamtx", bytes(c.img));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The last case got as far as the rename: the new executable is in place.
  EXPECT_EQ(testing::readFile(exe), content);

  // With a plain file as the data folder, the install fails at its first step, making the folders.
  ASSERT_FALSE(writeFileWhole(tmp / "a file", "", 0600));
  auto r = ensureBinary(tmp / "a file", "mediamtx", bytes(image));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp / "a file").string() + ": Not a directory");
}

TEST_F(EnsureBinary, ReadsImagesOfSeveralMembers) {
  // Gzip streams may follow one another in a file. A reader that stopped at the end of the first
  // would install 1000 of the 50000 bytes.
  image = gzipBytes(content.substr(0, 1000)) + gzipBytes(content.substr(1000));
  ASSERT_TRUE(install());
  EXPECT_EQ(testing::readFile(exe), content);
}

}  // namespace
}  // namespace orvelo
