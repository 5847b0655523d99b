// Registering and unregistering the synchronous reader.
#include "tracefacility/readerbuffer.h"

#include "tracefacility/blockring.h"
#include "tracefacility/facilityerrors.h"
#include "tracefacility/layout.h"
#include "tracefacility/lock.h"
#include "tracefacility/readerlock.h"
#include "tracefacility/readerwake.h"

#include <cerrno>
#include <unistd.h>

bool IsSynchronousReaderRegistered(const SynchronousReader& reader)
{
    return reader.registered && reader.owner == getpid();
}

FacilityResult LockReaderBuffer(SynchronousReader& reader)
{
    FacilityAttachment& attachment = reader.attachment;
    if (attachment.mapping == nullptr) {
        FacilityResult result = AttachTraceBuffer(attachment);
        if (result != FACILITY_OK) {
            return result;
        }
    }
    FacilityResult result = LockTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return result;
    }
    if (TraceBufferControl(attachment)->removed != 0) {
        // The reader lock must be let go before its memory is unmapped: the thread's list of
        // robust locks runs through it.
        if (reader.holdsReaderLock) {
            (void)ReleaseReaderLock(attachment); // fails only for a lock this thread lacks
            reader.holdsReaderLock = false;
        }
        result = UnlockTraceBuffer(attachment);
        DetachTraceBuffer(attachment);
        return result != FACILITY_OK ? result : FACILITY_NOT_DEFINED;
    }
    if (!reader.holdsReaderLock) {
        result = TakeReaderLock(attachment);
        if (result != FACILITY_OK) {
            (void)UnlockTraceBuffer(attachment); // the first failure is the one reported
            return result;
        }
        reader.holdsReaderLock = true;
        MoveAreaIntoBlocks(attachment);
    }
    return FACILITY_OK;
}

// Lets go of what a registration holds: the reader lock (when this thread holds it), the
// buffer and the socket.
static FacilityResult LetGo(SynchronousReader& reader)
{
    FacilityResult result = FACILITY_OK;
    FacilityAttachment& attachment = reader.attachment;
    if (IsSynchronousReaderRegistered(reader) && reader.holdsReaderLock &&
        attachment.mapping != nullptr) {
        result = LockTraceBuffer(attachment);
        if (result == FACILITY_OK) {
            result = ReleaseReaderLock(attachment);
            FacilityResult unlocked = UnlockTraceBuffer(attachment);
            result = result != FACILITY_OK ? result : unlocked;
        } else {
            // Without the buffer's lock the registration stays recorded, and writers find the
            // reader lock free and end it themselves.
            (void)pthread_mutex_unlock(&TraceBufferRing(attachment)->readerLock);
        }
    }
    reader.holdsReaderLock = false;
    DetachTraceBuffer(attachment);
    if (close(reader.socket) != 0 && result == FACILITY_OK) {
        result = FacilityResultFromErrno(errno, &attachment.lastErrno);
    }
    reader.registered = false;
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
    if (result != FACILITY_OK) {
        return result;
    }
    reader.registered = true;
    reader.socket = socket;
    reader.owner = getpid();
    reader.holdsReaderLock = false;
    // A buffer defined now is taken over at once, so that its writers fill blocks from here on.
    // Without one (or with one this process cannot use yet) the registration stands, and the
    // copies say what is wrong.
    result = LockReaderBuffer(reader);
    if (result == FACILITY_OK) {
        return UnlockTraceBuffer(reader.attachment);
    }
    if (result == FACILITY_READER_BUSY) {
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
