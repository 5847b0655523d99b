/*
 * Reads, writes, measures and names the files that tests handle, and masks the parts of program
 * output that change between runs.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void WriteWholeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

off_t FileSize(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // Any failure of stat ends here, not only a missing file.
        return -1;
    }
    return info.st_size;
}

std::string SpoolName(int n)
{
    std::string digits = std::to_string(n);
    // Pads to at least three digits: 7 gives TRACEBUF.007, while 1000 keeps its four. The size
    // test keeps the unsigned subtraction from wrapping.
    return "TRACEBUF." + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

std::string WithoutSelectors(const std::string& output)
{
    const std::string marker = "segment: ";
    std::string masked;
    size_t at = 0;
    for (size_t found = output.find(marker); found != std::string::npos;
         found = output.find(marker, at)) {
        size_t digits = found + marker.size();
        size_t end = digits;
        while (end < output.size() && isxdigit(static_cast<unsigned char>(output[end]))) {
            end++;
        }
        masked += output.substr(at, digits - at);
        // Without a hexadecimal digit behind the marker no star is added: "segment: 1f0," becomes
        // "segment: *,", but "segment: ?" stays as it is.
        masked += end > digits ? "*" : "";
        at = end;
    }
    return masked + output.substr(at);
}
