// Registering and unregistering the synchronous reader.
//
// The registration is the reader's name (synchronousreader.h) and, once a buffer is defined,
// its record in the buffer. The record decides: a name held by anyone else (any user can bind
// an abstract name) keeps no one from registering in a defined buffer that has no live reader.
// Without a buffer the name alone tells whether another process registered.
#include "tracefacility/internal/readerbuffer.h"

#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/facilityerrors.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerrecord.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefacility/internal/threadlook.h"

#include <cerrno>
#include <unistd.h>

bool IsSynchronousReaderRegistered(const SynchronousReader& reader)
{
    return reader.registered && reader.owner == getpid();
}

// Forgets a removed buffer: its record goes with it.
static FacilityResult LetGoOfRemovedBuffer(SynchronousReader& reader, bool locked)
{
    FacilityAttachment& attachment = reader.attachment;
    FacilityResult result = FACILITY_OK;
    if (locked) {
        if (reader.holdsReaderRecord) {
            ReleaseReaderRecord(attachment);
        }
        result = UnlockTraceBuffer(attachment);
    }
    reader.holdsReaderRecord = false;
    DetachTraceBuffer(attachment);
    return result != FACILITY_OK ? result : FACILITY_NOT_DEFINED;
}

FacilityResult LockReaderBuffer(SynchronousReader& reader)
{
    FacilityAttachment& attachment = reader.attachment;
    if (attachment.mapping == nullptr) {
        reader.holdsReaderRecord = false;
        FacilityResult result = AttachTraceBuffer(attachment);
        if (result != FACILITY_OK) {
            return result;
        }
    }
    FacilityResult result = LockTraceBuffer(attachment);
    if (result == FACILITY_NOT_DEFINED) {
        return LetGoOfRemovedBuffer(reader, false);
    }
    if (result != FACILITY_OK) {
        return result;
    }
    if (TraceBufferControl(attachment)->removed != 0) {
        return LetGoOfRemovedBuffer(reader, true);
    }
    // A record that someone cleared, taking this reader for gone (a /proc that shows another
    // start time, or a word overwritten), is taken again, unless another reader has it now.
    if (!reader.holdsReaderRecord || TraceBufferRing(attachment)->readerTid != CurrentThreadId()) {
        result = TakeReaderRecord(attachment);
        if (result != FACILITY_OK) {
            reader.holdsReaderRecord = false;
            (void)UnlockTraceBuffer(attachment); // the first failure is the one reported
            return result;
        }
        if (!reader.holdsReaderRecord) {
            MoveAreaIntoBlocks(attachment);
        }
        reader.holdsReaderRecord = true;
    }
    return FACILITY_OK;
}

// Lets go of what a registration holds: its record in the buffer, the buffer and the name.
static FacilityResult LetGo(SynchronousReader& reader)
{
    FacilityResult result = FACILITY_OK;
    FacilityAttachment& attachment = reader.attachment;
    if (IsSynchronousReaderRegistered(reader) && reader.holdsReaderRecord &&
        attachment.mapping != nullptr) {
        result = LockTraceBuffer(attachment);
        if (result == FACILITY_OK) {
            ReleaseReaderRecord(attachment);
            result = UnlockTraceBuffer(attachment);
        } else if (result == FACILITY_NOT_DEFINED) {
            result = FACILITY_OK; // removed: the record went with it
        }
        // Without the lock the record stays, and writers find its thread gone once it ends.
    }
    reader.holdsReaderRecord = false;
    DetachTraceBuffer(attachment);
    if (reader.holdsName && close(reader.socket) != 0 && result == FACILITY_OK) {
        result = FacilityResultFromErrno(errno, &attachment.lastErrno);
    }
    reader.registered = false;
    reader.holdsName = false;
    reader.socket = -1;
    return result;
}

FacilityResult RegisterSynchronousReader(SynchronousReader& reader)
{
    if (IsSynchronousReaderRegistered(reader)) {
        return FACILITY_OK;
    }
    if (reader.registered) {
        // Inherited from the parent, whose registration this is; this process's copies go.
        (void)LetGo(reader);
    }
    int socket = -1;
    FacilityResult result = BindReaderName(&socket, &reader.attachment.lastErrno);
    if (result != FACILITY_OK && result != FACILITY_READER_BUSY) {
        return result;
    }
    reader.registered = true;
    reader.holdsName = result == FACILITY_OK;
    reader.socket = socket;
    reader.owner = getpid();
    reader.holdsReaderRecord = false;
    // A buffer defined now is taken over at once, so that its writers fill blocks from here on.
    // Without one (or with one this process cannot use yet) the name is the registration, and
    // the copies say what is wrong.
    result = LockReaderBuffer(reader);
    if (result == FACILITY_OK) {
        return UnlockTraceBuffer(reader.attachment);
    }
    if (result == FACILITY_READER_BUSY || !reader.holdsName) {
        (void)LetGo(reader); // the refusal is what matters
        return FACILITY_READER_BUSY;
    }
    return FACILITY_OK;
}

FacilityResult EndSynchronousReader(SynchronousReader& reader)
{
    if (!reader.registered) {
        return FACILITY_OK;
    }
    return LetGo(reader);
}
