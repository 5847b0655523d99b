// A parsed format walked once before any event is printed by it: its fields lie within a
// record, and its print arguments are of kinds and shapes whose reads the event checks can
// bound. The library takes some shapes for granted that a crafted text can break (a '?' without
// its ':', a hex dump of a cast); those are refused here.
#include "tools/kelfmt/kernelformat.h"

#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// Deeper argument trees than this are not in any kernel format; refusing them keeps the
// recursion here and in the library short. A format text of a record's size holds fewer
// arguments than MAX_ARGUMENT_VISITS, so that no shape the parser could make of them (were
// one argument reached twice) makes the walks long.
constexpr int MAX_ARGUMENT_DEPTH = 200;
constexpr int MAX_ARGUMENT_VISITS = 20000;

// Every field lies within the largest record; the end of the farthest is kept.
bool AreFieldsWithinRecord(KernelFormat& format)
{
    const struct tep_format_field* lists[] = {format.event->format.common_fields,
                                              format.event->format.fields};
    uint32_t fixedEnd = 0;
    for (const struct tep_format_field* field : lists) {
        for (; field != nullptr; field = field->next) {
            if (field->offset < 0 || field->size < 0 ||
                static_cast<size_t>(field->offset) + static_cast<size_t>(field->size) >
                    TRACE_RECORD_MAX_SIZE) {
                return false;
            }
            uint32_t end = static_cast<uint32_t>(field->offset + field->size);
            fixedEnd = end > fixedEnd ? end : fixedEnd;
        }
    }
    format.fixedEnd = fixedEnd;
    return true;
}

bool IsFieldOrDynamicArray(const struct tep_print_arg* argument)
{
    return argument != nullptr &&
           (argument->type == TEP_PRINT_FIELD ||
            (argument->type == TEP_PRINT_DYNAMIC_ARRAY && argument->dynarray.field != nullptr));
}

// What the walk over the arguments carries: their event, and how many visits are left.
struct ArgumentWalk {
    struct tep_event* event;
    int visitsLeft;
};

bool IsArgumentKnown(ArgumentWalk& walk, struct tep_print_arg* argument, int depth);

bool AreArgumentsKnown(ArgumentWalk& walk, struct tep_print_arg* arguments)
{
    for (struct tep_print_arg* argument = arguments; argument != nullptr;
         argument = argument->next) {
        if (!IsArgumentKnown(walk, argument, 0)) {
            return false;
        }
    }
    return true;
}

bool IsOperatorKnown(ArgumentWalk& walk, struct tep_print_arg* argument, int depth)
{
    const struct tep_print_arg_op& op = argument->op;
    if (op.op == nullptr || op.left == nullptr || op.right == nullptr) {
        return false;
    }
    // The library takes the right side of a '?' to be the ':' of its two branches.
    if (strcmp(op.op, "?") == 0) {
        const struct tep_print_arg* branches = op.right;
        if (branches->type != TEP_PRINT_OP || branches->op.op == nullptr ||
            strcmp(branches->op.op, ":") != 0 || branches->op.left == nullptr ||
            branches->op.right == nullptr) {
            return false;
        }
    }
    return IsArgumentKnown(walk, op.left, depth + 1) &&
           IsArgumentKnown(walk, op.right, depth + 1);
}

// Names the library looks up when it first prints an event are looked up here, as it would.
void ResolveStringField(struct tep_event* event, struct tep_print_arg* argument)
{
    if (argument->string.field == nullptr && argument->string.string != nullptr) {
        argument->string.field = tep_find_any_field(event, argument->string.string);
        if (argument->string.field != nullptr) {
            argument->string.offset = argument->string.field->offset;
        }
    }
}

void ResolveBitmaskField(struct tep_event* event, struct tep_print_arg* argument)
{
    if (argument->bitmask.field == nullptr && argument->bitmask.bitmask != nullptr) {
        argument->bitmask.field = tep_find_any_field(event, argument->bitmask.bitmask);
        if (argument->bitmask.field != nullptr) {
            argument->bitmask.offset = argument->bitmask.field->offset;
        }
    }
}

bool IsArgumentKnown(ArgumentWalk& walk, struct tep_print_arg* argument, int depth)
{
    if (argument == nullptr || depth > MAX_ARGUMENT_DEPTH || --walk.visitsLeft < 0) {
        return false;
    }
    struct tep_event* event = walk.event;
    switch (argument->type) {
    case TEP_PRINT_NULL:
    case TEP_PRINT_ATOM:
    case TEP_PRINT_BSTRING:
        return argument->type != TEP_PRINT_ATOM || argument->atom.atom != nullptr;
    case TEP_PRINT_FIELD:
        return argument->field.name != nullptr;
    case TEP_PRINT_TYPE:
        return argument->typecast.type != nullptr &&
               IsArgumentKnown(walk, argument->typecast.item, depth + 1);
    case TEP_PRINT_FLAGS:
        return IsArgumentKnown(walk, argument->flags.field, depth + 1);
    case TEP_PRINT_SYMBOL:
        return IsArgumentKnown(walk, argument->symbol.field, depth + 1);
    case TEP_PRINT_HEX:
    case TEP_PRINT_HEX_STR:
        // The library reads the dumped bytes from a field or a dynamic array only.
        return IsFieldOrDynamicArray(argument->hex.field) &&
               IsArgumentKnown(walk, argument->hex.field, depth + 1) &&
               IsArgumentKnown(walk, argument->hex.size, depth + 1);
    case TEP_PRINT_INT_ARRAY:
        return IsFieldOrDynamicArray(argument->int_array.field) &&
               IsArgumentKnown(walk, argument->int_array.field, depth + 1) &&
               IsArgumentKnown(walk, argument->int_array.count, depth + 1) &&
               IsArgumentKnown(walk, argument->int_array.el_size, depth + 1);
    case TEP_PRINT_STRING:
        ResolveStringField(event, argument);
        return true;
    case TEP_PRINT_BITMASK:
        ResolveBitmaskField(event, argument);
        return true;
    case TEP_PRINT_CPUMASK:
        // The library takes the field of a cpumask to be there.
        ResolveBitmaskField(event, argument);
        return argument->bitmask.field != nullptr;
    case TEP_PRINT_DYNAMIC_ARRAY:
        return argument->dynarray.field != nullptr;
    case TEP_PRINT_DYNAMIC_ARRAY_LEN:
        // The library works out the length of a relative array through a null offset.
        return argument->dynarray.field != nullptr &&
               (argument->dynarray.field->flags & TEP_FIELD_IS_RELATIVE) == 0;
    case TEP_PRINT_OP:
        return IsOperatorKnown(walk, argument, depth);
    case TEP_PRINT_FUNC:
    default:
        // Functions print what no check here can bound; none is registered anyway.
        return false;
    }
}

} // namespace

bool VetKernelFormat(KernelFormat& format)
{
    struct tep_event* event = format.event;
    if (!AreFieldsWithinRecord(format)) {
        return false;
    }
    // A binary printk takes its arguments from the event by a format the trace does not hold.
    if ((event->flags & TEP_EVENT_FL_ISBPRINT) != 0) {
        return false;
    }
    // A print format the library could not parse makes it list the fields instead; only the
    // fields are read then.
    if ((event->flags & TEP_EVENT_FL_FAILED) != 0) {
        format.printsFieldsRaw = true;
        return true;
    }
    ArgumentWalk walk{event, MAX_ARGUMENT_VISITS};
    if (event->print_fmt.format == nullptr || !AreArgumentsKnown(walk, event->print_fmt.args)) {
        return false;
    }
    return ListPrintConversions(format);
}
