/*
 * Checks how a file's name, MIME type, message type and info JSON follow from its bytes and its
 * given name, and how images are scaled, turned and refused. The helpers at the top draw a
 * two-coloured picture with gdk-pixbuf, encode it, optionally splice in an orientation tag, and
 * decode results again, so the tests can judge real pixels and sizes instead of comparing encoded
 * output. The image tests call either the synchronous "Implementation" functions directly or the
 * future-returning wrappers, which runUntilComplete drives to their result.
 */
#include "matrix/src/utils/matrix_file.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/utils/native_implementations.hpp"
#include "tests/support/async_test.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;

// The eight signature bytes, then the length (13) and type of the header chunk with no chunk data
// after them. That is enough to be recognised as a PNG by its leading bytes, but it cannot be
// decoded, so the resize tests encode a real picture instead.
const Bytes kPngMagic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// A GdkPixbuf is reference counted, so the deleter gives back one reference instead of freeing
// memory. unique_ptr does not call it for null, so a failed load can be held too.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// An image whose left half is red and right half blue.
Pixbuf halves(int width, int height) {
  Pixbuf pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  // Colours are written as 0xRRGGBBAA: this is blue, the one below red. The pixbuf has no alpha
  // channel, so the last byte has no effect.
  gdk_pixbuf_fill(pixbuf.get(), 0x0000ffff);
  // A sub-pixbuf shares its pixels with the parent, so filling it paints the left half of the full
  // picture. For an odd width the division rounds down: 3 pixels give one red column and two blue
  // ones.
  Pixbuf red(gdk_pixbuf_new_subpixbuf(pixbuf.get(), 0, 0, width / 2, height));
  gdk_pixbuf_fill(red.get(), 0xff0000ff);
  return pixbuf;
}

Bytes encode(GdkPixbuf* pixbuf, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr declines error details, the second ends the variable list of save options
  // and must stay. EXPECT does not leave the function on failure, which is why buffer and size
  // start as null and zero.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  Bytes bytes(buffer, buffer + size);
  // GLib allocated the buffer, so it has to be released with g_free, and only after the bytes have
  // been copied out.
  g_free(buffer);
  return bytes;
}

// A JPEG with an EXIF segment whose orientation tag is `orientation`.
Bytes jpegWithOrientation(GdkPixbuf* pixbuf, std::uint8_t orientation) {
  Bytes jpeg = encode(pixbuf, "jpeg");
  // The length counts itself but not the marker: 2 for the length, 6 for "Exif" and its zeros, 8
  // for the TIFF header, 2 for the entry count, 12 for the entry and 4 for the next-directory
  // offset make 34. Adding an entry means changing it. A SHORT value sits in the first two bytes
  // of its four-byte field, hence the zero before the orientation.
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,            // segment, length 34
                      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                // big-endian TIFF
                      0x00, 0x01,                                                  // one entry
                      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,              // Orientation, SHORT, 1
                      0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};      // value; no next IFD
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());  // right after the start marker
  return jpeg;
}

struct Decoded {
  Pixbuf pixbuf;
  // Rows may be padded, so the row offset has to use the stride and not width times channels. For
  // an RGB picture the result points at red, green and blue in that order. The pointer is valid
  // only while the pixbuf lives, and x and y must lie inside the picture.
  const std::uint8_t* at(int x, int y) const {
    return gdk_pixbuf_read_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get()) +
           x * gdk_pixbuf_get_n_channels(pixbuf.get());
  }
};

Decoded decode(const Bytes& bytes) {
  // The stream reads straight from the vector's memory without copying or owning it. That works
  // because loading is synchronous and the stream is released before this function returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  Decoded decoded{Pixbuf(gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))};
  g_object_unref(stream);
  EXPECT_TRUE(decoded.pixbuf);
  return decoded;
}

// The MIME type is settled in order: a non-empty given type, then known leading bytes, then the
// extension, then application/octet-stream. The message type follows from whatever came out, so
// image/x-custom still yields m.image. Directories are cut from the name, but its letter case is
// kept.
TEST(MatrixFileTest, NameAndMimeType) {
  struct Case {
    Bytes bytes;
    std::string name;
    std::optional<std::string> mimeType;
    std::string expectedName;
    std::string expectedMime;
    std::string msgType;
  };
  const std::vector<Case> cases = {
      // The leading bytes win over the name.
      {kPngMagic, "dir/sub/photo.PNG", {}, "photo.PNG", "image/png", "m.image"},
      {kPngMagic, "photo.jpg", {}, "photo.jpg", "image/png", "m.image"},
      {toBytes("GIF89a\x01\x00"), "x.bin", {}, "x.bin", "image/gif", "m.image"},
      {toBytes("%PDF-1.4\n"), "paper", {}, "paper", "application/pdf", "m.file"},
      // Unknown bytes: the extension, in any case.
      {toBytes("\x01\x02\x03"), "song.MP3", {}, "song.MP3", "audio/mpeg", "m.audio"},
      {toBytes("\x01\x02\x03"), "clip.mp4", {}, "clip.mp4", "video/mp4", "m.video"},
      {toBytes("some words"), "notes.txt", {}, "notes.txt", "text/plain", "m.file"},
      // Neither: text that merely looks like text does not count.
      {toBytes("\x17\x9a\x01\xfe"), "crypt", {}, "crypt", "application/octet-stream", "m.file"},
      {toBytes("hello world"), "crypt", {}, "crypt", "application/octet-stream", "m.file"},
      {{}, "empty", {}, "empty", "application/octet-stream", "m.file"},
      // A given type is kept; an empty one is looked up.
      {kPngMagic, "a.png", "image/x-custom", "a.png", "image/x-custom", "m.image"},
      {kPngMagic, "a", "", "a", "image/png", "m.image"},
  };
  for (const auto& c : cases) {
    const MatrixFile file(c.bytes, c.name, c.mimeType);
    EXPECT_EQ(file.name(), c.expectedName) << c.name;
    EXPECT_EQ(file.mimeType(), c.expectedMime) << c.name;
    EXPECT_EQ(file.msgType(), c.msgType) << c.name;
  }
}

TEST(MatrixFileTest, MsgTypeFromMimeIgnoresCase) {
  EXPECT_EQ(msgTypeFromMime("IMAGE/JPEG"), "m.image");
  EXPECT_EQ(msgTypeFromMime("Video/webm"), "m.video");
  EXPECT_EQ(msgTypeFromMime("audio/ogg"), "m.audio");
  EXPECT_EQ(msgTypeFromMime("imagex/png"), "m.file");
  EXPECT_EQ(msgTypeFromMime(""), "m.file");
}

TEST(MatrixFileTest, FromMimeTypeMakesTheMatchingKind) {
  // The name has no extension, so the image class can only come from the PNG bytes. In the next
  // two lines the single byte 1 identifies nothing and the extension decides.
  EXPECT_NE(std::dynamic_pointer_cast<MatrixImageFile>(MatrixFile::fromMimeType(kPngMagic, "a/b")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<MatrixVideoFile>(MatrixFile::fromMimeType({1}, "v.webm")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<MatrixAudioFile>(MatrixFile::fromMimeType({1}, "a.ogg")), nullptr);
  const auto crypt = toMatrixFile(EncryptedFile{{0x17, 0x9a, 0x01}, "k", "iv", "hash"});
  const MatrixFile& plain = *crypt;
  // typeid on a reference to a polymorphic object gives its dynamic type. A dynamic cast to
  // MatrixFile would also succeed for the image, video and audio classes, so it could not show
  // that the ciphertext became the plain kind.
  EXPECT_EQ(typeid(plain), typeid(MatrixFile));
  EXPECT_EQ(crypt->name(), "crypt");
  EXPECT_EQ(crypt->mimeType(), "application/octet-stream");
}

TEST(MatrixFileTest, InfoKeysInOrderOnlyWhenKnown) {
  // Parentheses matter here: they make five bytes of value 1, matching "size":5, while braces
  // would make the two bytes 5 and 1.
  const Bytes bytes(5, 1);
  // Comparing the dumped text instead of parsed JSON also pins the order of the keys. Values that
  // were not given leave their key out altogether instead of writing null, and durations are in
  // milliseconds.
  EXPECT_EQ(MatrixFile(bytes, "a", "text/plain").info().dump(), R"({"mimetype":"text/plain","size":5})");
  EXPECT_EQ(MatrixImageFile(bytes, "a", "image/png", 4, 3, "LKO2").info().dump(),
            R"({"mimetype":"image/png","size":5,"w":4,"h":3,"xyz.amorgan.blurhash":"LKO2"})");
  EXPECT_EQ(MatrixImageFile(bytes, "a", "image/png").info().dump(), R"({"mimetype":"image/png","size":5})");
  EXPECT_EQ(MatrixVideoFile(bytes, "a", "video/mp4", 4, 3, std::chrono::milliseconds(1500)).info().dump(),
            R"({"mimetype":"video/mp4","size":5,"w":4,"h":3,"duration":1500})");
  EXPECT_EQ(MatrixAudioFile(bytes, "a", "audio/ogg", std::chrono::milliseconds(20)).info().dump(),
            R"({"mimetype":"audio/ogg","size":5,"duration":20})");
}

// Both sides are scaled by dimension over the longer side, then rounded. For 4000x3000 and 800 the
// height is 3000 * 800 / 4000 = 600; for 800x600 and 1600 the picture grows to 1600x1200.
TEST(MatrixImageFileTest, ResizesLongerSideToTheDimensionUpOrDown) {
  struct Case {
    int width, height, dimension;
    int expectedWidth, expectedHeight;
  };
  const std::vector<Case> cases = {
      {4000, 3000, 800, 800, 600},
      {3000, 4000, 800, 600, 800},
      {1000, 1000, 800, 800, 800},
      {800, 600, 1600, 1600, 1200},
      {1001, 3, 800, 800, 2},  // 2.4 rounds down
      {3, 1000, 100, 1, 100},  // never below one pixel
  };
  for (const auto& c : cases) {
    const auto source = halves(c.width, c.height);
    const auto result = MatrixImageFile::resizeImplementation({encode(source.get(), "png"), c.dimension, "x.png", true});
    ASSERT_TRUE(result) << c.width << "x" << c.height;
    EXPECT_EQ(result->width, c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(result->height, c.expectedHeight) << c.width << "x" << c.height;
    EXPECT_EQ(result->originalWidth, c.width);
    EXPECT_EQ(result->originalHeight, c.height);
    EXPECT_EQ(result->mimeType, "image/png");
    // Decoding the output shows that the encoded picture really has the size which the result
    // reports beside it.
    const auto decoded = decode(result->bytes);
    EXPECT_EQ(gdk_pixbuf_get_width(decoded.pixbuf.get()), c.expectedWidth);
    EXPECT_EQ(gdk_pixbuf_get_height(decoded.pixbuf.get()), c.expectedHeight);
  }
}

// Stored 4000x3000 with left red and right blue, tagged "turn a quarter
// clockwise": shown 3000x4000 with red on top.
TEST(MatrixImageFileTest, ThumbnailHonoursTheOrientationTagOffTheMainThread) {
  const auto source = halves(4000, 3000);
  auto file = std::make_shared<MatrixImageFile>(jpegWithOrientation(source.get(), 6), "camera/IMG_1.JPG");
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> workerThreads;
  // The second argument decides where jobs run. This runner wraps each job to note its thread, and
  // holds workerThreads by reference, so the vector must outlive the futures; runUntilComplete
  // below sees to that.
  auto native = std::make_shared<NativeImplementationsIsolate>(
      std::function<void()>{}, [&workerThreads](std::function<void()> job) {
        return tandrel::async::runInBackground([&workerThreads, job = std::move(job)] {
          job();
          workerThreads.push_back(std::this_thread::get_id());  // read only after the future completes
        });
      });

  auto thumbnail = runUntilComplete(generateThumbnail(file, 800, native));

  // One entry means that a single job went through the runner for the whole thumbnail.
  ASSERT_EQ(workerThreads.size(), 1u);
  EXPECT_NE(workerThreads[0], mainThread);
  ASSERT_TRUE(thumbnail);
  // The sizes are those after turning: 3000x4000 shown, so 3000 * 800 / 4000 = 600 wide. Scaling
  // by the stored sizes would give 800x600.
  EXPECT_EQ(thumbnail->width, 600);
  EXPECT_EQ(thumbnail->height, 800);
  EXPECT_EQ(thumbnail->name(), "IMG_1.JPG");
  EXPECT_EQ(thumbnail->mimeType(), "image/jpeg");
  ASSERT_TRUE(thumbnail->blurhash);
  // A blurhash has one character for the component counts, one for the maximum, four for the
  // average colour and two for each other component: 6 + 2 * 11 = 28. The first character encodes
  // (4 - 1) + (3 - 1) * 9 = 21, which is 'L' in base 83.
  EXPECT_EQ(thumbnail->blurhash->size(), 28u);  // 4x3 components
  EXPECT_EQ(thumbnail->blurhash->front(), 'L');
  // The source file was built without sizes; making the thumbnail filled them in, already turned.
  EXPECT_EQ(file->width, 3000);
  EXPECT_EQ(file->height, 4000);

  const auto decoded = decode(thumbnail->bytes());
  ASSERT_EQ(gdk_pixbuf_get_width(decoded.pixbuf.get()), 600);
  // Both points lie 300 pixels away from the colour border at y = 400, and the thresholds leave
  // room for JPEG losses.
  const auto* top = decoded.at(300, 100);
  const auto* bottom = decoded.at(300, 700);
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_LT(bottom[0], 60);
  EXPECT_GT(bottom[2], 200);
}

TEST(MatrixImageFileTest, GenerateThumbnailKeepsKnownSizes) {
  const auto source = halves(40, 30);
  // The sizes 7x9 are deliberately not the true 40x30. They have to survive on the file, while the
  // thumbnail is still computed from the real pixels: 30 * 20 / 40 = 15.
  auto file = std::make_shared<MatrixImageFile>(encode(source.get(), "png"), "a.png", std::nullopt, 7, 9);
  auto thumbnail = runUntilComplete(generateThumbnail(file, 20));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->width, 20);
  EXPECT_EQ(thumbnail->height, 15);
  EXPECT_EQ(file->width, 7);
  EXPECT_EQ(file->height, 9);
}

TEST(MatrixImageFileTest, ShrinkKeepsTheImageWhenNoEncoderFitsTheName) {
  const auto source = halves(40, 30);
  const Bytes png = encode(source.get(), "png");
  // The output format is chosen by the name's extension. With no match the input bytes come back
  // untouched and the width stays unset, although the picture itself could be decoded.
  for (const char* name : {"a.unknownext", "noextension"}) {
    auto kept = runUntilComplete(MatrixImageFile::shrink(png, name, 10, NativeImplementations::dummy()));
    EXPECT_EQ(kept.bytes(), png) << name;
    EXPECT_FALSE(kept.width) << name;
  }
  auto shrunk = runUntilComplete(MatrixImageFile::shrink(png, "dir/a.png", 10, NativeImplementations::dummy()));
  EXPECT_EQ(shrunk.width, 10);
  EXPECT_EQ(shrunk.height, 8);  // 7.5 rounds up
  EXPECT_EQ(shrunk.name(), "a.png");
}

TEST(MatrixImageFileTest, BytesThatAreNoImageFail) {
  EXPECT_THROW(MatrixImageFile::resizeImplementation({toBytes("not an image"), 800, "a.png", true}),
               ImageDecodeException);
  // The isolate strategy does the work elsewhere, so this shows that the exception reaches the
  // caller through the future with its type intact. Metadata, checked below, reports the same
  // failure as an empty result.
  EXPECT_THROW(runUntilComplete(MatrixImageFile::shrink(toBytes("nope"), "a.png", 800,
                                                        std::make_shared<NativeImplementationsIsolate>())),
               ImageDecodeException);
  EXPECT_FALSE(MatrixImageFile::calcMetadataImplementation(toBytes("nope")));
}

// A PNG declaring 60000x60000 pixels (10 GB decoded) in a few bytes.
TEST(MatrixImageFileTest, RefusesToDecodeHugeDeclaredSizes) {
  // 0xEA60 is 60000, and 8, 2 mean eight bits per channel in RGB. The header's checksum is right,
  // so the declared size can be read. The image data stops after four bytes, so it could never be
  // decoded in full.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                     0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 2, 0, 0, 0,
                     0x0f, 0xb0, 0xe2, 0x15,  // CRC of the header chunk
                     0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x9c, 0xed, 0xc1};
  try {
    MatrixImageFile::resizeImplementation({png, 800, "a.png", true});
    FAIL() << "decoded";
  } catch (const ImageDecodeException& error) {
    // The cut-off data could raise the same exception type for another reason, so the message has
    // to show that the size was what stopped it.
    EXPECT_NE(std::string(error.what()).find("too large"), std::string::npos) << error.what();
  }
}

TEST(MatrixImageFileTest, MetadataOfAnImage) {
  const auto source = halves(40, 30);
  const Bytes png = encode(source.get(), "png");
  const auto metadata = MatrixImageFile::calcMetadataImplementation(png);
  ASSERT_TRUE(metadata);
  // The input bytes are handed back unchanged and the sizes are those of the unscaled picture.
  EXPECT_EQ(metadata->bytes, png);
  EXPECT_EQ(metadata->width, 40);
  EXPECT_EQ(metadata->height, 30);
  ASSERT_TRUE(metadata->blurhash);
  EXPECT_EQ(metadata->blurhash->size(), 28u);
}

}  // namespace
}  // namespace matrix
