// Identifying and loading the input (freeimage/load_input.h) over streams
// whose reads fail: a directory, a descriptor that cannot be read, and a
// stream whose reads fail with EIO from a given byte on, as a failing disk's
// do. A read error comes back as one, with its errno value, and the image
// work prints it on the load-failure line; a file that merely does not
// decode comes back as a failed load with no error.
#include "freeimage/load_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "freeimage/owned_bitmap.h"
#include "image_work/image_work.h"
#include "protocol/exit_status.h"
#include "synthetic_bitmaps.h"
#include "test_images.h"

namespace {

// The bytes of a stream whose reads fail with `error` once `fail_at` bytes
// have been read from the start.
struct FailingBytes {
    std::string bytes;
    size_t fail_at;
    int error;
    size_t at;
};

ssize_t ReadFailing(void* cookie, char* buffer, size_t size) {
    auto* source = static_cast<FailingBytes*>(cookie);
    if (source->at >= source->fail_at && source->at < source->bytes.size()) {
        errno = source->error;
        return -1;
    }
    const size_t end = std::min(source->bytes.size(), std::max(source->fail_at, source->at));
    const size_t count = std::min(size, end - std::min(end, source->at));
    source->bytes.copy(buffer, count, source->at);
    source->at += count;
    return static_cast<ssize_t>(count);
}

int SeekFailing(void* cookie, off64_t* offset, int origin) {
    auto* source = static_cast<FailingBytes*>(cookie);
    const off64_t base = origin == SEEK_SET   ? 0
                         : origin == SEEK_CUR ? static_cast<off64_t>(source->at)
                                              : static_cast<off64_t>(source->bytes.size());
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    source->at = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(source->at);
    return 0;
}

File OpenFailing(FailingBytes* source) {
    const cookie_io_functions_t functions{ReadFailing, nullptr, SeekFailing, nullptr};
    return File(fopencookie(source, "rb", functions), std::fclose);
}

std::string PictureBytes() {
    const Bitmap picture = MakeRandomBitmap(64, 64, 24, 7);
    return EncodeInMemory(FIF_PNG, picture.get(), 0);
}

struct Outcome {
    FREE_IMAGE_FORMAT format;
    int identify_error;
    bool loaded;
    int load_error;
};

// Identifies `file` as "in.png" and, where that gives a format, loads it.
Outcome IdentifyAndLoad(std::FILE* file) {
    Outcome outcome{FIF_UNKNOWN, -1, false, -1};
    outcome.format = IdentifyInput("in.png", file, &outcome.identify_error);
    if (outcome.format != FIF_UNKNOWN && outcome.identify_error == 0) {
        const Bitmap bitmap =
            Own(LoadIdentifiedInput(file, outcome.format, 0, &outcome.load_error));
        outcome.loaded = static_cast<bool>(bitmap);
    }
    return outcome;
}

TEST(LoadInput, ReadErrorsComeBackAsSuchAndDamageAsAFailedLoad) {
    const std::string picture = PictureBytes();
    ASSERT_GT(picture.size(), 1000u);
    const struct {
        const char* what;
        std::string bytes;
        size_t fail_at;  // where reads start failing with EIO (npos: never)
        Outcome expected;
    } cases[] = {
        {"a picture read whole", picture, std::string::npos, {FIF_PNG, 0, true, 0}},
        {"a picture cut short", picture.substr(0, 600), std::string::npos,
         {FIF_PNG, 0, false, 0}},
        {"reads failing past the header", picture, 600, {FIF_PNG, 0, false, EIO}},
        {"reads failing from the first byte", picture, 0, {FIF_PNG, EIO, false, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FailingBytes source{c.bytes, c.fail_at, EIO, 0};
        const File file = OpenFailing(&source);
        ASSERT_NE(file, nullptr);
        const Outcome outcome = IdentifyAndLoad(file.get());
        EXPECT_EQ(outcome.format, c.expected.format);
        EXPECT_EQ(outcome.identify_error, c.expected.identify_error)
            << std::strerror(outcome.identify_error);
        EXPECT_EQ(outcome.loaded, c.expected.loaded);
        EXPECT_EQ(outcome.load_error, c.expected.load_error) << std::strerror(outcome.load_error);
    }
}

// A small TIFF cut short through its directory, in a file: identifying it,
// the library seeks to before the file's start (which fails with EINVAL).
// That is the file's damage, not a read error: it is identified, and its
// load fails with none.
TEST(LoadInput, FailedSeeksOfADamagedFileAreNoReadError) {
    const Bitmap picture = MakeRandomBitmap(13, 9, 24, 2);
    const std::string tiff = EncodeInMemory(FIF_TIFF, picture.get(), TIFF_PACKBITS);
    ASSERT_FALSE(tiff.empty());
    const File file = StreamOf(tiff.substr(0, tiff.size() * 95 / 100), "");
    const Outcome outcome = IdentifyAndLoad(file.get());
    EXPECT_EQ(outcome.format, FIF_TIFF);
    EXPECT_EQ(outcome.identify_error, 0) << std::strerror(outcome.identify_error);
    EXPECT_FALSE(outcome.loaded);
    EXPECT_EQ(outcome.load_error, 0) << std::strerror(outcome.load_error);
}

// A stream over /dev/null whose descriptor has since been made write-only
// (as a descriptor closed under the stream, whose number another file has
// taken, would be): every read fails with EBADF.
std::FILE* StreamOfAWriteOnlyDescriptor() {
    std::FILE* file = std::fopen("/dev/null", "rb");
    const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (file == nullptr || write_only < 0 || dup2(write_only, fileno(file)) < 0) {
        return nullptr;
    }
    close(write_only);
    return file;
}

std::FILE* StreamOfAFolder() {
    return fdopen(open("/", O_RDONLY | O_CLOEXEC), "rb");
}

TEST(LoadInput, DescriptorsThatCannotBeReadGiveTheirReason) {
    const struct {
        const char* what;
        std::FILE* (*open_stream)();
        int error;
    } cases[] = {
        {"a folder", StreamOfAFolder, EISDIR},
        {"a write-only descriptor", StreamOfAWriteOnlyDescriptor, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const File file(c.open_stream(), std::fclose);
        ASSERT_NE(file, nullptr);
        int read_error = 0;
        EXPECT_EQ(IdentifyInput("in.png", file.get(), &read_error), FIF_PNG);
        EXPECT_EQ(read_error, c.error) << std::strerror(read_error);
    }
}

// The line the image work prints for a read error: the load-failure line
// with the error's reason, not the plain one a damaged file gets.
TEST(LoadInput, ImageWorkPrintsTheReadErrorsReason) {
    const File folder(StreamOfAFolder(), std::fclose);
    ASSERT_NE(folder, nullptr);
    const WorkReports reports{nullptr, nullptr, nullptr, 0};
    testing::internal::CaptureStdout();
    const int status = FilterImageFile("in.png", folder.get(), "1", nullptr, 0, reports);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "File \"in.png\" not found: it cannot be read (Is a directory).\n");
    EXPECT_EQ(status, kExitImageFailed);
}

}  // namespace
