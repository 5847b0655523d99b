// A fuzzer's input as a program's command line: words split at NUL and newline bytes, after the
// program's name, at most `maxWords` of them. One buffer holds every word with its terminator,
// and argv points into it, as into the process's own argument strings. Header only: the fuzz
// targets build their sources themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzCommandLine {
    std::vector<char> text;  // the input's bytes and a terminator
    std::vector<char*> argv; // argc words, then a null pointer
    int argc = 0;
};

inline void SplitFuzzCommandLine(const uint8_t* data, size_t size, char* program,
                                 size_t maxWords, FuzzCommandLine& line)
{
    line.text.assign(data, data + size);
    line.text.push_back('\0');
    line.argv.assign(1, program);
    char* word = line.text.data();
    for (size_t k = 0; k < size && line.argv.size() < maxWords; k++) {
        if (line.text[k] == '\0' || line.text[k] == '\n') {
            line.text[k] = '\0';
            line.argv.push_back(word);
            word = line.text.data() + k + 1;
        }
    }
    if (size > 0 && word < line.text.data() + size && line.argv.size() < maxWords) {
        line.argv.push_back(word);
    }
    line.argc = static_cast<int>(line.argv.size());
    line.argv.push_back(nullptr);
}
