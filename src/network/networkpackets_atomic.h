// The two sides of an atomic player action batch as the player record implements them: the
// target applies received parts, the home sends what a visiting player's changes recorded.
// Declarations only, so that the player record can derive from them without the packet
// catalogue.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/crossplatform.h"

class AtomicPlayerActionPart;
class NetworkPacketAtomicPlayerAction;

// The receiving side of a batch: the player whose record the parts change.
class AtomicPlayerActionTarget
{
public:
    virtual ~AtomicPlayerActionTarget() = default;
    // False when batches are not applied: the player plays on no other server (its
    // remote-server id is all ones) or an earlier batch failed.
    virtual bool AcceptsAtomicPlayerActions() const = 0;
    // A batch failed and was undone: set the failure flag and disconnect the player.
    virtual void OnAtomicPlayerActionFailed() = 0;
    // Applies one part (dispatching on `part.GetType()`); may set the part's undo and after
    // functions. False: the part could not be applied.
    virtual bool ApplyAtomicPlayerActionPart(AtomicPlayerActionPart& part) = 0;
};

// The sending side: the visiting player.
class AtomicPlayerActionHome
{
public:
    virtual ~AtomicPlayerActionHome() = default;
    // The link to the server that holds the record; all ones when none.
    virtual uint64_t GetHomeLinkID() const = 0;
    virtual uint32_t GetNextPacketID() = 0;
    virtual std::atomic<uint64_t>& AtomicPlayerActionsInFlight() = 0;
    // Queues the packet (network priority 2) on the home link.
    virtual void SendAtomicPlayerActionPacket(SharedPointer<NetworkPacketAtomicPlayerAction> const& packet) = 0;
};

