/*
 * Runs the kelfmt program and cuts what it printed into lines, and those into event texts, for
 * tests to compare.
 */
#include "tests/kelfmt/kelfmtrun.h"

#include <cstdlib>
#include <ctime>

ProgramResult Kelfmt(const std::vector<std::string>& arguments)
{
    return RunProgram(KELFMT_PROGRAM, arguments);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line end still counts, while "a\n" gives one line, not two.
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> ShownTexts(const std::string& output)
{
    std::vector<std::string> texts;
    for (const std::string& line : Lines(output)) {
        size_t marker = line.find(" user ");
        // Without the marker the search starts at the line's end and finds nothing, so such a line
        // adds no text.
        size_t open = line.find('"', marker == std::string::npos ? line.size() : marker);
        if (open != std::string::npos && line.back() == '"') {
            texts.push_back(line.substr(open + 1, line.size() - open - 2));
        }
    }
    return texts;
}

void KelfmtTest::SetUp()
{
    setenv("TZ", "UTC", 1);
    tzset();
}
