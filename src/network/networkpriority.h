#pragma once
// The send priorities of the client connections (0 is sent first). A header of its own so
// that modules which only pass a priority along need not include the transport.

#include <cstdint>

enum ENetworkPriority : uint32_t
{
    ENetworkPriority_0 = 0,
    ENetworkPriority_1 = 1,
    ENetworkPriority_2 = 2,
    ENetworkPriority_3 = 3,
    ENetworkPriority_4 = 4,
    ENetworkPriority_5 = 5,
};
