// One kernel event format taken from the inputs, and what printing an event by it may read.
//
// libtraceevent parses the formats and prints the events, but it trusts both: its parser
// dereferences fields that a crafted text does not declare and divides constants by zero, and
// its printer takes lengths, offsets, indexes and divisors from the event data unchecked. So a
// format is parsed in a child process first (kernelformatparse.cpp), then walked once
// (kernelformatvet.cpp, kernelconversions.cpp): only argument kinds whose reads can be bounded
// are kept, and every conversion is paired with its argument as the library pairs them. Before
// each event is printed, every value the library will take from the event data is worked out the
// way the library works it out (kernelevaluate.cpp) and checked against the event's bytes
// (kerneleventcheck.cpp); an event that fails is shown in hexadecimal instead. The event is
// printed from a copy that ends at a page the process may not read (kernelscratch.cpp), so that
// a read the checks missed faults instead of showing memory from beyond the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tep_handle;
struct tep_event;
struct tep_print_arg;
struct tep_format_field;

// How the library passes a conversion's argument on.
enum ConversionKind : uint8_t {
    CONVERSION_NUMBER,  // d u i x X o: a number evaluated from the data
    CONVERSION_POINTER, // p and its suffixes: addresses, MAC and IP addresses, UUIDs, bytes
    CONVERSION_STRING,  // s: text, flags, symbols, hex dumps, arrays, strings of the data
};

// Where a '*' of a conversion stands: its value comes from the argument before.
enum StarKind : uint8_t {
    STAR_NONE,
    STAR_WIDTH,     // "%*d": the field width
    STAR_PRECISION, // "%.*s": the precision
};

// Field widths and precisions beyond this would only pad an event's line; widths from the data
// are held to it too.
constexpr uint32_t MAX_CONVERSION_WIDTH = 128;

// One conversion of the print format and the arguments it takes.
struct PrintConversion {
    ConversionKind kind;
    StarKind star;
    char pointerKind;                  // CONVERSION_POINTER: the letter behind 'p', or 0
    char pointerVariant;               // 'I'/'i' pointers: '4', '6' or 'S'
    struct tep_print_arg* argument;    // the value converted
    struct tep_print_arg* starArgument; // the '*' value, or null
    bool checked;      // takes a place, length, index, divisor or width from the data: each
                       // event is checked for it; otherwise it reads fixed fields only
    uint32_t textBytes; // not checked: the most text it prints
};

// Bounds of what conversions of fixed size print: a number, an address, a MAC or IP address,
// a UUID, "0x" and a value of flags that have no name.
constexpr uint64_t NUMBER_TEXT = 24;
constexpr uint64_t POINTER_TEXT = 64;

// Zero bytes behind the event's data in the copy it is printed from: a string that the data
// does not end is ended there, and fixed fields beyond short data are read as zeros.
constexpr uint32_t EVENT_PADDING = 8;

// The longest text the fields of one event may become; longer means the data asks for more
// than any real event prints.
constexpr uint64_t MAX_FIELDS_TEXT = 65536;

struct KernelFormat {
    struct tep_handle* tep;   // a handle of its own, so that no other format's state reaches it
    struct tep_event* event;  // the event parsed from the text
    int longSize;             // bytes of a long in the events
    bool bigEndian;           // byte order of the events
    bool printsFieldsRaw;     // the library did not parse the print format: it lists the fields
    uint32_t fixedEnd;        // end of the farthest fixed field
    uint32_t textBytes;       // the format text's length: a bound of all text printed from it
    std::vector<PrintConversion> conversions;
    std::string fullName;     // "system:name"
    int pidOffset;            // where common_pid lies; -1 when the format has none usable
    int pidSize;
    std::string system = {};  // the description as the input gave it, for a trace-cmd file
    std::string text = {};
    uint8_t fastPrint = 0;    // FastPrintKind: the printer of kelfmt's own that prints its events
};

// What checking one event learns: the data as the library will see it, whether every read and
// division stays sound, and how long the text may become.
struct EventCheck {
    const KernelFormat* format;
    bool bigEndian;      // byte order of the data
    const uint8_t* data; // the event's data in the copy it is printed from
    uint32_t size;       // bytes of event data
    bool sound;          // nothing unsafe found so far
    uint64_t textBytes;  // bytes the fields' text may take, beyond the format's own text
};

// Printable ASCII, tabs and newlines only, and not empty: the only text handed to the parser.
bool IsFormatTextPrintable(const uint8_t* text, size_t length);

// Parses a format text into a handle of its own with the given long size and byte order;
// false (nothing kept) when the parse would crash, hang or fails.
bool ParseFormatText(uint8_t longSize, bool bigEndian, const std::string& system,
                     const char* text, size_t length, KernelFormat& format);

// The page header's layout as libtraceevent reads it from the text of events/header_page.
struct PageHeaderSizes {
    int timestampSize; // bytes of the time stamp
    int commitSize;    // bytes of the commit word
    int subBufferSize; // where the data begins plus its size: the page's bytes
};

// Parses a page header's text as ParseFormatText parses a format (in a child process first);
// false when the library does not take it.
bool ParsePageHeaderText(uint8_t longSize, bool bigEndian, const char* text, size_t length,
                         PageHeaderSizes& sizes);

// Walks the parsed format: fields within a record, argument kinds and shapes the checks know,
// conversions paired with their arguments. False when any is not.
bool VetKernelFormat(KernelFormat& format);

// Pairs the print format's conversions with the arguments as the library does; false when a
// conversion is not of a shape whose output can be bounded.
bool ListPrintConversions(KernelFormat& format);

// Marks the conversions that need no check for each event (PrintConversion::checked) and
// the most text each of those prints.
void MarkConversionsToCheck(KernelFormat& format);

// The value the library works out for a number argument; check.sound is cleared when working
// it out would read outside the event or divide by zero.
uint64_t EvaluateArgument(EventCheck& check, const struct tep_print_arg* argument);

// The field a field argument names, looked up as the library does when it has none yet.
const struct tep_format_field* FieldOfArgument(const EventCheck& check,
                                               const struct tep_print_arg* argument);

// The offset and length of a dynamic array as the library takes them from the event.
void LocateDynamicArray(const EventCheck& check, const struct tep_format_field* field,
                        uint32_t* offset, uint32_t* length);

// A number of `size` bytes of the data at `offset` (1, 2, 4 or 8 bytes; 0 otherwise), in the
// byte order of the format.
uint64_t ReadEventNumber(const EventCheck& check, uint32_t offset, int size);

// Whether `length` bytes at `offset` lie within the event's data.
inline bool IsWithinEvent(const EventCheck& check, uint64_t offset, uint64_t length)
{
    return offset <= check.size && length <= check.size - offset;
}

// Whether printing the event at `data` (placed for printing) by its format is safe.
bool IsEventPrintable(const KernelFormat& format, const uint8_t* data, uint32_t size);

// The copy events are printed from: an area between two pages the process may not touch.
struct KernelScratch {
    uint8_t* mapping;   // the guard pages and the area; null before the first event
    size_t mappingSize;
    uint8_t* areaEnd;   // where the trailing guard page begins
    uint8_t* lowest;    // lowest byte written so far; all below it are zero
};

// Copies `size` bytes of event data so that the `regionSize` bytes from the copy on end at the
// guard page, with zeros behind the data; null when the area cannot be had.
uint8_t* PlaceEventData(KernelScratch& scratch, const uint8_t* data, uint32_t size,
                        uint32_t regionSize);

void FreeKernelScratch(KernelScratch& scratch);
