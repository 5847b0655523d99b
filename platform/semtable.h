// The event semaphores of the process, shared by the Dos*EventSem calls (semaphore.cpp) and
// the service thread that answers other processes (semservice.cpp). One lock guards it all.
#pragma once

#include "platform/os2def.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

constexpr int MAX_EVENT_SEMAPHORES = 64;
// The thread name of the service thread (StartSemaphoreService).
constexpr const char* SEMAPHORE_SERVICE_THREAD_NAME = "semservice";
constexpr int MAX_SEMAPHORE_CONNECTIONS = 128;

// What another process asks of a semaphore's creator, one 32-bit word per message in host
// order (both ends are on one machine); the reply is one word as well.
constexpr uint32_t SEMAPHORE_REQUEST_OPEN = 1; // reply NO_ERROR
constexpr uint32_t SEMAPHORE_REQUEST_POST = 2; // reply NO_ERROR or ERROR_ALREADY_POSTED

enum SemaphoreKind {
    SEMAPHORE_FREE,    // the handle is not in use
    SEMAPHORE_CREATED, // created here: the state lives in this process
    SEMAPHORE_OPENED,  // opened by name: the state lives in the creator's process
};

// One handle. HEV n is entry n - 1.
struct EventSemaphore {
    SemaphoreKind kind;
    bool posted;      // created: posted since it was created (nothing here resets it)
    int postedEvent;  // created: eventfd, readable once posted and never drained
    int listener;     // created with a name: the bound socket that holds the name; else -1
    bool closing;     // created with a name: DosCloseEventSem waits for the service to close it
    uid_t creatorUid; // created with a name: the effective user who may open it, besides root
    int connection;   // opened: the connection to the creator's service thread
    ULONG users;      // calls using the handle's descriptors outside the lock
};

// A connection the service thread accepted for a created semaphore.
struct ServiceConnection {
    bool inUse;
    int fd;        // the accepted socket
    int semaphore; // index of the semaphore it was accepted for
};

struct SemaphoreTable {
    std::mutex lock;
    std::condition_variable listenerClosed; // the service closed the listeners marked closing
    EventSemaphore semaphores[MAX_EVENT_SEMAPHORES];
    ServiceConnection connections[MAX_SEMAPHORE_CONNECTIONS];
    pid_t servicePid;     // the process whose service thread runs; 0 for none
    int serviceWake = -1; // eventfd that makes the service thread look at the table again
};

extern SemaphoreTable semaphoreTable;

// The calls below are made with semaphoreTable.lock held.

// Posts a created semaphore: NO_ERROR, or ERROR_ALREADY_POSTED when it was posted before.
APIRET PostCreatedSemaphore(EventSemaphore& semaphore);

// Starts this process's service thread unless it runs.
APIRET StartSemaphoreService();

// Makes the service thread look at the table again: a listener was added or is to be closed.
APIRET WakeSemaphoreService();
