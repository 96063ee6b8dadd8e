#include "characters/player.h"

#include "server/jobmanager.h"

std::atomic<int32_t> Player_t::DefaultGameMode{0};
std::atomic<uint64_t> Player_t::ServerIdCounter{0};

Player_t::Player_t(SharedPointer<Client_t> const&, uint64_t, uint64_t, SharedPointer<Player_t> const&) {}

Player_t::Player_t() = default;

Player_t::~Player_t() = default;

void Player_t::Initialize(uint64_t serverIdCounter)
{
    ServerIdCounter.exchange(serverIdCounter);
}

void Player_t::ForceSave()
{
    // No player is registered before the client connections exist.
}

void Player_t::AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job)
{
    if (!player || !job)
        return;
    LOCK lock(player->m_JobQueueMutex, INFINITE);
    player->m_JobQueue.push_back(job);
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new CharacterQueueJob(player)), 0);
}

void Player_t::ProcessJobQueue()
{
    LOCK lock(m_JobQueueMutex, INFINITE);
    if (m_ProcessingJobQueue)
        return;
    m_ProcessingJobQueue = true;
    while (!m_JobQueue.empty())
    {
        SharedPointer<QueueJob> job = std::move(m_JobQueue.front());
        m_JobQueue.pop_front();
        lock.Unlock();
        // Never throws: the job system logs what a job throws and counts the run as done.
        QueueJob::ClaimAndRun(*job);
        job.Reset();
        lock.Lock(INFINITE);
    }
    m_ProcessingJobQueue = false;
}

void Player_t::ClearJobQueue()
{
    LOCK lock(m_JobQueueMutex, INFINITE);
    m_JobQueue.clear();
}
