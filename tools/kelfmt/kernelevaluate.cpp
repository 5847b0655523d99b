// Number arguments worked out as libtraceevent works them out when it prints an event, so that
// every value it takes from the data (a length, an index, a divisor, the branch of a '?') is
// known before it prints: the same 64-bit unsigned arithmetic, the same casts, the same bounds
// it checks itself and the same places where it checks none. Where the library would read
// outside the event or divide by zero, the check is marked unsound instead.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint64_t SwapBytes(uint64_t value, int size)
{
    switch (size) {
    case 2:
        return __builtin_bswap16(static_cast<uint16_t>(value));
    case 4:
        return __builtin_bswap32(static_cast<uint32_t>(value));
    case 8:
        return __builtin_bswap64(value);
    default:
        return value;
    }
}

// A cast to a named type as the library applies it: some types cut the value, others
// (pointers, structs, types it does not know) leave it.
uint64_t ApplyTypeName(uint64_t value, const char* type, bool pointer)
{
    size_t length = strlen(type);
    if (length < 2) {
        return value;
    }
    if (pointer) {
        if (type[length - 1] != '*') {
            return value;
        }
        // The library cuts off the last two characters, taking them for " *".
        std::string target(type, length - 2);
        return ApplyTypeName(value, target.c_str(), false);
    }
    if (type[length - 1] == '*' || strncmp(type, "struct", 6) == 0) {
        return value;
    }
    if (strcmp(type, "u8") == 0) {
        return value & 0xff;
    }
    if (strcmp(type, "u16") == 0) {
        return value & 0xffff;
    }
    if (strcmp(type, "u32") == 0) {
        return value & 0xffffffff;
    }
    if (strcmp(type, "u64") == 0 || strcmp(type, "s64") == 0) {
        return value;
    }
    if (strcmp(type, "s8") == 0) {
        return static_cast<uint64_t>(static_cast<int8_t>(value)) & 0xff;
    }
    if (strcmp(type, "s16") == 0) {
        return static_cast<uint64_t>(static_cast<int16_t>(value)) & 0xffff;
    }
    if (strcmp(type, "s32") == 0) {
        return static_cast<uint64_t>(static_cast<int32_t>(value)) & 0xffffffff;
    }
    if (strncmp(type, "unsigned ", 9) == 0) {
        type += 9;
    }
    // Signed and unsigned char, short and int are all cut to their size.
    if (strcmp(type, "char") == 0) {
        return value & 0xff;
    }
    if (strcmp(type, "short") == 0) {
        return value & 0xffff;
    }
    if (strcmp(type, "int") == 0) {
        return value & 0xffffffff;
    }
    return value;
}

uint64_t ApplyCast(uint64_t value, const struct tep_print_arg* cast, bool pointer)
{
    if (cast->type != TEP_PRINT_TYPE) {
        return 0;
    }
    return ApplyTypeName(value, cast->typecast.type, pointer);
}

// A fixed field as a number: zero when it lies beyond the data, as the library has it.
uint64_t EvaluateField(const EventCheck& check, const struct tep_print_arg* argument)
{
    const struct tep_format_field* field = FieldOfArgument(check, argument);
    if (field == nullptr || field->offset + field->size > static_cast<int>(check.size)) {
        return 0;
    }
    return ReadEventNumber(check, static_cast<uint32_t>(field->offset), field->size);
}

// "array[index]": the element at an offset the index gives. The library tests the element
// against the data in int arithmetic, so offsets past 2 GB pass its test and are read; past
// the data within that range, it reads nothing and gives 0.
uint64_t EvaluateIndex(EventCheck& check, const struct tep_print_arg* argument)
{
    uint64_t index = EvaluateArgument(check, argument->op.right);
    const struct tep_print_arg* array = argument->op.left;
    const struct tep_print_arg* cast = nullptr;
    while (array->type == TEP_PRINT_TYPE) {
        if (cast == nullptr) {
            cast = array;
        }
        array = array->typecast.item;
    }
    uint32_t offset;
    uint32_t elementSize = static_cast<uint32_t>(check.format->longSize);
    if (array->type == TEP_PRINT_DYNAMIC_ARRAY) {
        LocateDynamicArray(check, array->dynarray.field, &offset, nullptr);
        offset += static_cast<uint32_t>(index);
        if (array->dynarray.field->elementsize != 0) {
            elementSize = array->dynarray.field->elementsize;
        }
    } else if (array->type == TEP_PRINT_FIELD) {
        const struct tep_format_field* field = FieldOfArgument(check, array);
        if (field == nullptr) {
            return 0;
        }
        elementSize = field->elementsize;
        offset = static_cast<uint32_t>(static_cast<uint64_t>(field->offset) +
                                       index * field->elementsize);
    } else {
        // Anything else is an operator the library does not know: both sides, then 0.
        EvaluateArgument(check, argument->op.left);
        return 0;
    }
    uint64_t end = static_cast<uint64_t>(offset) + elementSize;
    if (end > check.size) {
        if (offset > INT_MAX || elementSize > INT_MAX || end > INT_MAX) {
            check.sound = false;
        }
        return 0;
    }
    uint64_t value = ReadEventNumber(check, offset, static_cast<int>(elementSize));
    return cast != nullptr ? ApplyCast(value, cast, true) : value;
}

uint64_t EvaluateOperator(EventCheck& check, const struct tep_print_arg* argument)
{
    const char* op = argument->op.op;
    if (strcmp(op, "[") == 0) {
        return EvaluateIndex(check, argument);
    }
    if (strcmp(op, "?") == 0) {
        uint64_t condition = EvaluateArgument(check, argument->op.left);
        const struct tep_print_arg* branches = argument->op.right;
        return EvaluateArgument(check, condition != 0 ? branches->op.left : branches->op.right);
    }
    uint64_t left = EvaluateArgument(check, argument->op.left);
    uint64_t right = EvaluateArgument(check, argument->op.right);
    switch (op[0]) {
    case '!':
        return op[1] == '\0' ? !right : op[1] == '=' ? left != right : 0;
    case '~':
        return ~right;
    case '|':
        return op[1] != '\0' ? (left || right) : (left | right);
    case '&':
        return op[1] != '\0' ? (left && right) : (left & right);
    case '<':
        // Shifts by 64 or more take the count modulo 64, as the processor does.
        return op[1] == '\0' ? left < right
               : op[1] == '<' ? left << (right & 63)
               : op[1] == '=' ? left <= right
                              : 0;
    case '>':
        return op[1] == '\0' ? left > right
               : op[1] == '>' ? left >> (right & 63)
               : op[1] == '=' ? left >= right
                              : 0;
    case '=':
        return op[1] == '=' ? left == right : 0;
    case '-':
        return left - right;
    case '+':
        return left + right;
    case '*':
        return left * right;
    case '/':
    case '%':
        if (right == 0) {
            check.sound = false;
            return 0;
        }
        return op[0] == '/' ? left / right : left % right;
    default:
        return 0;
    }
}

} // namespace

const struct tep_format_field* FieldOfArgument(const EventCheck& check,
                                               const struct tep_print_arg* argument)
{
    if (argument->field.field != nullptr) {
        return argument->field.field;
    }
    return tep_find_any_field(check.format->event, argument->field.name);
}

uint64_t ReadEventNumber(const EventCheck& check, uint32_t offset, int size)
{
    uint64_t value = 0;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        return 0;
    }
    memcpy(&value, check.data + offset, static_cast<size_t>(size));
    bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    return check.bigEndian != hostBigEndian ? SwapBytes(value, size) : value;
}

void LocateDynamicArray(const EventCheck& check, const struct tep_format_field* field,
                        uint32_t* offset, uint32_t* length)
{
    uint32_t size = check.size;
    uint32_t at = 0;
    uint32_t bytes = 0;
    if (static_cast<int64_t>(field->offset) + field->size <= static_cast<int64_t>(size)) {
        // The low half of the location word is the offset, the high half the length; a word
        // of two bytes has no length, which is then the rest of the data.
        uint64_t word =
            ReadEventNumber(check, static_cast<uint32_t>(field->offset), field->size);
        uint32_t low = static_cast<uint32_t>(word & 0xffff);
        uint32_t high = field->size == 2 ? size - low : static_cast<uint32_t>((word >> 16) & 0xffff);
        at = low > size ? 0 : low;
        bytes = low + high > size ? 0 : high;
        if ((field->flags & TEP_FIELD_IS_RELATIVE) != 0) {
            at += static_cast<uint32_t>(field->offset + field->size);
        }
    }
    if (offset != nullptr) {
        *offset = at;
    }
    if (length != nullptr) {
        *length = bytes;
    }
}

uint64_t EvaluateArgument(EventCheck& check, const struct tep_print_arg* argument)
{
    switch (argument->type) {
    case TEP_PRINT_ATOM:
        // An atom that is no number would be looked up among the kernel's functions, of which
        // the trace holds none: 0 either way.
        return strtoull(argument->atom.atom, nullptr, 0);
    case TEP_PRINT_FIELD:
        return EvaluateField(check, argument);
    case TEP_PRINT_TYPE:
        return ApplyCast(EvaluateArgument(check, argument->typecast.item), argument, false);
    case TEP_PRINT_OP:
        return EvaluateOperator(check, argument);
    case TEP_PRINT_DYNAMIC_ARRAY_LEN: {
        uint32_t length;
        LocateDynamicArray(check, argument->dynarray.field, nullptr, &length);
        return length;
    }
    case TEP_PRINT_DYNAMIC_ARRAY: {
        // The array's address, not its contents.
        uint32_t offset;
        LocateDynamicArray(check, argument->dynarray.field, &offset, nullptr);
        uintptr_t address = reinterpret_cast<uintptr_t>(check.data);
        return offset > check.size ? address : address + offset;
    }
    default:
        // Flags, symbols, dumps, arrays and strings as numbers are 0.
        return 0;
    }
}
