// Which conversions of a format need a check for each event. One without '*' whose arguments
// read fixed fields only (no divisor, index, dump, array, dynamic string or rest of the data)
// cannot read outside the event or fault, and its text is bounded by the format alone: the
// library is let to print it unchecked, which keeps the common events as quick as they were.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// Whether working the argument out as a number divides by, or indexes with, a value.
bool TakesDivisorOrIndex(const struct tep_print_arg* argument)
{
    switch (argument->type) {
    case TEP_PRINT_OP:
        if (strcmp(argument->op.op, "/") == 0 || strcmp(argument->op.op, "%") == 0 ||
            strcmp(argument->op.op, "[") == 0) {
            return true;
        }
        return TakesDivisorOrIndex(argument->op.left) || TakesDivisorOrIndex(argument->op.right);
    case TEP_PRINT_TYPE:
        return TakesDivisorOrIndex(argument->typecast.item);
    case TEP_PRINT_FLAGS:
        return TakesDivisorOrIndex(argument->flags.field);
    case TEP_PRINT_SYMBOL:
        return TakesDivisorOrIndex(argument->symbol.field);
    case TEP_PRINT_HEX:
    case TEP_PRINT_HEX_STR:
    case TEP_PRINT_INT_ARRAY:
        return true;
    default:
        return false;
    }
}

// A "%s" argument that reads fixed fields only: the most text it prints, or false.
bool IsFixedText(const struct tep_print_arg* argument, uint32_t* bytes)
{
    switch (argument->type) {
    case TEP_PRINT_FIELD: {
        const struct tep_format_field* field = argument->field.field;
        if (field == nullptr) {
            *bytes = 0;
            return true;
        }
        // A field of size 0 holds the rest of the data.
        if (field->size == 0) {
            return false;
        }
        *bytes = static_cast<uint32_t>(field->size) + NUMBER_TEXT;
        return true;
    }
    case TEP_PRINT_FLAGS:
    case TEP_PRINT_SYMBOL:
        *bytes = NUMBER_TEXT;
        return !TakesDivisorOrIndex(argument);
    case TEP_PRINT_OP: {
        // Of operators only '?' prints: one of its branches.
        if (strcmp(argument->op.op, "?") != 0) {
            *bytes = 0;
            return true;
        }
        uint32_t whenTrue;
        uint32_t whenFalse;
        const struct tep_print_arg* branches = argument->op.right;
        if (TakesDivisorOrIndex(argument->op.left) ||
            !IsFixedText(branches->op.left, &whenTrue) ||
            !IsFixedText(branches->op.right, &whenFalse)) {
            return false;
        }
        *bytes = whenTrue > whenFalse ? whenTrue : whenFalse;
        return true;
    }
    case TEP_PRINT_NULL:
    case TEP_PRINT_ATOM:
    case TEP_PRINT_BSTRING:
    case TEP_PRINT_TYPE:
    case TEP_PRINT_DYNAMIC_ARRAY:
    case TEP_PRINT_DYNAMIC_ARRAY_LEN:
        // Text of the format, or nothing.
        *bytes = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

void MarkConversionsToCheck(KernelFormat& format)
{
    for (PrintConversion& conversion : format.conversions) {
        conversion.checked = true;
        if (conversion.starArgument != nullptr) {
            continue;
        }
        const struct tep_print_arg* argument = conversion.argument;
        uint32_t bytes = 0;
        switch (conversion.kind) {
        case CONVERSION_NUMBER:
            conversion.checked = TakesDivisorOrIndex(argument);
            conversion.textBytes = NUMBER_TEXT + 2 * MAX_CONVERSION_WIDTH;
            break;
        case CONVERSION_STRING:
            conversion.checked = !IsFixedText(argument, &bytes);
            conversion.textBytes = bytes + MAX_CONVERSION_WIDTH;
            break;
        case CONVERSION_POINTER:
            conversion.textBytes = POINTER_TEXT;
            switch (conversion.pointerKind) {
            case 'M':
            case 'm':
            case 'U':
                conversion.checked = false;
                break;
            case 'I':
            case 'i':
                conversion.checked = conversion.pointerVariant == 'S';
                break;
            case 'h':
                break;
            default:
                conversion.checked =
                    argument->type != TEP_PRINT_BSTRING && TakesDivisorOrIndex(argument);
                break;
            }
            break;
        }
    }
}

