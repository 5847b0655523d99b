// One event checked before it is printed: each conversion of its format that takes anything
// from the data but fixed fields is followed the way libtraceevent follows it, and every read
// whose place or length comes from the data is held to the event's bytes. Reads of fixed
// fields need no check: their place is the format's and lies in the copy (fields beyond short
// data read as the zeros behind it). The text the fields may become is added up too, so that
// an event cannot ask for megabytes of output.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// Whether `length` bytes at `offset` may be read: within the event, or within the fixed field
// they start in (which lies in the copy even where the data is short).
bool IsReadable(const EventCheck& check, const struct tep_format_field* field, uint64_t offset,
                uint64_t length)
{
    if (IsWithinEvent(check, offset, length)) {
        return true;
    }
    return field != nullptr && offset == static_cast<uint64_t>(field->offset) &&
           length <= static_cast<uint64_t>(field->size);
}

void Refuse(EventCheck& check)
{
    check.sound = false;
}

// Where the bytes of a dump or array start: a field, or a dynamic array. Null field with
// *found false when the library finds no field and prints nothing.
uint32_t DumpStart(const EventCheck& check, const struct tep_print_arg* source,
                   const struct tep_format_field** field, bool* found)
{
    *found = true;
    if (source->type == TEP_PRINT_DYNAMIC_ARRAY) {
        uint32_t offset;
        LocateDynamicArray(check, source->dynarray.field, &offset, nullptr);
        *field = source->dynarray.field;
        return offset;
    }
    *field = FieldOfArgument(check, source);
    if (*field == nullptr) {
        *found = false;
        return 0;
    }
    return static_cast<uint32_t>((*field)->offset);
}

// __print_hex(), __print_hex_str(): `size` bytes from the start, in two or three characters.
void CheckDump(EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field;
    bool found;
    uint32_t start = DumpStart(check, argument->hex.field, &field, &found);
    if (!found) {
        return;
    }
    uint32_t length = static_cast<uint32_t>(EvaluateArgument(check, argument->hex.size));
    if (!IsReadable(check, argument->hex.field->type == TEP_PRINT_FIELD ? field : nullptr,
                    start, length)) {
        Refuse(check);
    }
    check.textBytes += 3 * static_cast<uint64_t>(length);
}

// __print_array(): `count` numbers of `size` bytes; sizes the library does not know take one
// byte each.
void CheckArray(EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field;
    bool found;
    uint32_t start = DumpStart(check, argument->int_array.field, &field, &found);
    if (!found) {
        return;
    }
    uint32_t count = static_cast<uint32_t>(EvaluateArgument(check, argument->int_array.count));
    int elementSize =
        static_cast<int>(EvaluateArgument(check, argument->int_array.el_size));
    uint64_t step = elementSize == 1 || elementSize == 2 || elementSize == 4 || elementSize == 8
                        ? static_cast<uint64_t>(elementSize)
                        : 1;
    if (!IsReadable(check, argument->int_array.field->type == TEP_PRINT_FIELD ? field : nullptr,
                    start, count * step)) {
        Refuse(check);
    }
    // A number, a blank, or the library's "BAD SIZE:%d 0x%x" for a size it does not know.
    check.textBytes += 32 * static_cast<uint64_t>(count);
}

// __get_str(): the text from its location up to its zero byte. A relative location is not
// held to the data by the library; the zeros behind the data end any text.
void CheckDynamicString(EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field = argument->string.field;
    if (field == nullptr) {
        return;
    }
    uint32_t offset;
    uint32_t length;
    LocateDynamicArray(check, field, &offset, &length);
    if (length == 0) {
        return;
    }
    if (offset > check.size) {
        Refuse(check);
        return;
    }
    check.textBytes += strnlen(reinterpret_cast<const char*>(check.data) + offset,
                               check.size - offset);
}

// __get_bitmask(), __get_cpumask(): the bytes of the mask, as hexadecimal words or as ranges.
void CheckMask(EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field = argument->bitmask.field;
    if (field == nullptr) {
        return;
    }
    uint32_t offset;
    uint32_t length;
    LocateDynamicArray(check, field, &offset, &length);
    // The library sizes the text of an empty cpumask from a count that wraps.
    if (!IsWithinEvent(check, offset, length) ||
        (argument->type == TEP_PRINT_CPUMASK && length == 0)) {
        Refuse(check);
        return;
    }
    // A cpumask of n bits prints at most every number below n and a comma each.
    check.textBytes += argument->type == TEP_PRINT_CPUMASK ? 8 * 6 * static_cast<uint64_t>(length)
                                                           : 3 * static_cast<uint64_t>(length);
}

// A fixed field printed as text: a pointer-sized number, or its bytes (a field of size 0 has
// the rest of the data).
void CheckFieldText(EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field = FieldOfArgument(check, argument);
    if (field == nullptr) {
        return;
    }
    if ((field->flags & TEP_FIELD_IS_ARRAY) == 0 && field->size == check.format->longSize) {
        check.textBytes += NUMBER_TEXT;
        return;
    }
    if (field->size == 0 && static_cast<uint32_t>(field->offset) > check.size) {
        Refuse(check);
        return;
    }
    check.textBytes += field->size != 0 ? static_cast<uint64_t>(field->size)
                                        : check.size - static_cast<uint32_t>(field->offset);
}

// An argument printed by "%s", as the library prints it.
void CheckString(EventCheck& check, const struct tep_print_arg* argument)
{
    switch (argument->type) {
    case TEP_PRINT_FIELD:
        CheckFieldText(check, argument);
        return;
    case TEP_PRINT_FLAGS:
        EvaluateArgument(check, argument->flags.field);
        check.textBytes += NUMBER_TEXT;
        return;
    case TEP_PRINT_SYMBOL:
        EvaluateArgument(check, argument->symbol.field);
        check.textBytes += NUMBER_TEXT;
        return;
    case TEP_PRINT_HEX:
    case TEP_PRINT_HEX_STR:
        CheckDump(check, argument);
        return;
    case TEP_PRINT_INT_ARRAY:
        CheckArray(check, argument);
        return;
    case TEP_PRINT_STRING:
        CheckDynamicString(check, argument);
        return;
    case TEP_PRINT_BITMASK:
    case TEP_PRINT_CPUMASK:
        CheckMask(check, argument);
        return;
    case TEP_PRINT_OP:
        // Of operators only '?' prints, one of its branches.
        if (argument->op.op[0] == '?') {
            uint64_t condition = EvaluateArgument(check, argument->op.left);
            const struct tep_print_arg* branches = argument->op.right;
            CheckString(check, condition != 0 ? branches->op.left : branches->op.right);
        }
        return;
    default:
        // Atoms and literal strings are text of the format; the rest prints nothing.
        return;
    }
}

// "%ph": as many bytes of a dynamic array as the '*' asks for, one without it.
void CheckBytes(EventCheck& check, const struct tep_print_arg* argument, int count)
{
    if (argument->type != TEP_PRINT_DYNAMIC_ARRAY) {
        return;
    }
    uint32_t offset;
    uint32_t length;
    LocateDynamicArray(check, argument->dynarray.field, &offset, &length);
    uint32_t wanted = static_cast<uint32_t>(count);
    int shown = static_cast<int>(length < wanted ? length : wanted);
    if (shown < 1) {
        return;
    }
    if (!IsWithinEvent(check, offset, static_cast<uint32_t>(shown))) {
        Refuse(check);
    }
    check.textBytes += 3 * static_cast<uint64_t>(shown);
}

// "%pIS": a socket address from a field or a dynamic array; its family is read first, then
// as much of the address as the location holds.
void CheckSocketAddress(EventCheck& check, const struct tep_print_arg* argument)
{
    while (argument->type == TEP_PRINT_TYPE) {
        argument = argument->typecast.item;
    }
    if (argument->type != TEP_PRINT_DYNAMIC_ARRAY) {
        return;
    }
    uint32_t offset;
    uint32_t length;
    LocateDynamicArray(check, argument->dynarray.field, &offset, &length);
    if (!IsWithinEvent(check, offset, length < 2 ? 2 : length)) {
        Refuse(check);
    }
}

void CheckPointer(EventCheck& check, const PrintConversion& conversion, int count)
{
    const struct tep_print_arg* argument = conversion.argument;
    check.textBytes += POINTER_TEXT;
    if (argument->type == TEP_PRINT_BSTRING) {
        return;
    }
    switch (conversion.pointerKind) {
    case 'M':
    case 'm':
    case 'U':
        // Fixed fields of their size only.
        return;
    case 'I':
    case 'i':
        if (conversion.pointerVariant == 'S') {
            CheckSocketAddress(check, argument);
        }
        return;
    case 'h':
        CheckBytes(check, argument, count);
        return;
    default:
        EvaluateArgument(check, argument);
        return;
    }
}

// Each field as the library lists it when it could not parse the print format: only dynamic
// arrays have places from the data, and only relative ones are not held to it.
bool AreRawFieldsPrintable(EventCheck& check)
{
    for (const struct tep_format_field* field = check.format->event->format.fields;
         field != nullptr; field = field->next) {
        if ((field->flags & TEP_FIELD_IS_ARRAY) == 0 ||
            (field->flags & TEP_FIELD_IS_DYNAMIC) == 0) {
            continue;
        }
        uint32_t offset;
        uint32_t length;
        LocateDynamicArray(check, field, &offset, &length);
        if (!IsWithinEvent(check, offset, length)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool IsEventPrintable(const KernelFormat& format, const uint8_t* data, uint32_t size)
{
    EventCheck check{&format, format.bigEndian, data, size, true, 0};
    if (format.printsFieldsRaw) {
        return AreRawFieldsPrintable(check);
    }
    for (const PrintConversion& conversion : format.conversions) {
        if (!conversion.checked) {
            check.textBytes += conversion.textBytes;
            continue;
        }
        int count = 1;
        if (conversion.starArgument != nullptr) {
            count = static_cast<int>(EvaluateArgument(check, conversion.starArgument));
            // The library passes a negative value on as no value at all, and printf then takes
            // the next argument for it. A width pads the text, a number's precision does too; a
            // string's precision only limits it, and a pointer's star counts bytes.
            bool pads = conversion.star == STAR_WIDTH ||
                        (conversion.star == STAR_PRECISION &&
                         conversion.kind == CONVERSION_NUMBER);
            if (conversion.kind != CONVERSION_POINTER &&
                (count < 0 || (pads && count > static_cast<int>(MAX_CONVERSION_WIDTH)))) {
                return false;
            }
            check.textBytes += MAX_CONVERSION_WIDTH;
        }
        switch (conversion.kind) {
        case CONVERSION_NUMBER:
            EvaluateArgument(check, conversion.argument);
            check.textBytes += NUMBER_TEXT + 2 * MAX_CONVERSION_WIDTH;
            break;
        case CONVERSION_STRING:
            CheckString(check, conversion.argument);
            check.textBytes += MAX_CONVERSION_WIDTH;
            break;
        case CONVERSION_POINTER:
            CheckPointer(check, conversion, count);
            break;
        }
        if (!check.sound || check.textBytes + format.textBytes > MAX_FIELDS_TEXT) {
            return false;
        }
    }
    return check.sound;
}
