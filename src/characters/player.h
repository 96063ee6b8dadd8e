// A connected client and its character. This is the part the server core relies on: the
// global game mode, the hand-over counter saved with the world globals, the registry save,
// and the player's serial job queue.
//
// Serial job queue: `AddJobToQueue` appends under the player's job-queue lock and queues a
// `CharacterQueueJob` on queue 0; `ProcessJobQueue` drains the queue one job at a time with
// the lock released while a job runs, and a draining flag keeps a second drain out. So the
// jobs of one player run one after another, in the order they were added. A job that
// throws is logged by the job system and the drain goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/crossplatform.h"
#include "common/mutex.h"

class Client_t;
class QueueJob;

class Player_t
{
public:
    // The connection's client state, the player's identifier on a server link (-1 for a
    // direct connection), a second identifier and a related player.
    Player_t(SharedPointer<Client_t> const& client, uint64_t linkId, uint64_t secondId,
             SharedPointer<Player_t> const& related);
    // A player without a connection.
    Player_t();
    virtual ~Player_t();

    // Stores the hand-over counter, then loads the player start-up data.
    static void Initialize(uint64_t serverIdCounter);
    // Saves every registered player.
    static void ForceSave();

    static void AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job);
    void ProcessJobQueue();
    // Releases every job of the serial queue.
    void ClearJobQueue();

    static std::atomic<int32_t> DefaultGameMode;
    static std::atomic<uint64_t> ServerIdCounter;

private:
    MUTEX m_JobQueueMutex;                      // guards the two members below
    std::deque<SharedPointer<QueueJob>> m_JobQueue;
    bool m_ProcessingJobQueue = false;
};
