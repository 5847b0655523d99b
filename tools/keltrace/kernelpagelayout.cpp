// The page header's layout from its description. The description is the kernel's own and the
// ring buffer's pages have had one layout for years (a u64 time stamp, the commit word, the
// data); it is read rather than assumed so that a 32-bit kernel's 4-byte commit word is right.
#include "tools/keltrace/kernelpagelayout.h"

#include <cstdlib>
#include <cstring>

namespace {

// The offset and size of the field `name` in the description: "field: TYPE NAME;\toffset:N;
// \tsize:M;". False when it is not there.
bool FindField(const std::string& text, const char* name, size_t& offset, size_t& size)
{
    std::string wanted = std::string(" ") + name + ";";
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end;
        std::string current = text.substr(line, end - line);
        line = end + 1;
        size_t at = current.find(wanted);
        if (current.find("field:") == std::string::npos || at == std::string::npos) {
            continue;
        }
        size_t offsetAt = current.find("offset:", at);
        size_t sizeAt = current.find("size:", at);
        if (offsetAt == std::string::npos || sizeAt == std::string::npos) {
            return false;
        }
        offset = strtoul(current.c_str() + offsetAt + 7, nullptr, 10);
        size = strtoul(current.c_str() + sizeAt + 5, nullptr, 10);
        return true;
    }
    return false;
}

} // namespace

bool ParseKernelPageLayout(const std::string& text, KernelPageLayout& layout)
{
    size_t timestampOffset = 0;
    size_t timestampSize = 0;
    size_t dataSize = 0;
    if (!FindField(text, "timestamp", timestampOffset, timestampSize) ||
        !FindField(text, "commit", layout.commitOffset, layout.commitSize) ||
        !FindField(text, "data", layout.dataOffset, dataSize)) {
        return false;
    }
    layout.headerText = text;
    // The ring buffer's own layout: the time stamp first, the commit word a long behind it, and
    // the data right behind that.
    return timestampOffset == 0 && timestampSize == 8 && layout.commitOffset == 8 &&
           (layout.commitSize == 4 || layout.commitSize == 8) &&
           layout.dataOffset == layout.commitOffset + layout.commitSize;
}
