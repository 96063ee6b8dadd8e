// The per-call context of a script: the game objects the script may name (light user-data
// handles: index + 1 into the context's object list), the entity locks the call holds, and the
// call's time.
//
// A context belongs to the one thread that runs the script call; nothing in it is locked. The
// locks it holds are released when the context is destroyed, or earlier by
// `UnlockConflictingMutexes` (before work that waits for terrain locks: no entity lock may be
// held then). Lock types: 0 none (conflicts with every held lock), 1 an entity lock.
#pragma once

#include <cstdint>
#include <vector>

#include "common/crossplatform.h"
#include "common/mutex.h"

struct lua_State;
class CharacterBase;

enum ELuaLockType : uint32_t
{
    ELuaLockType_None = 0,
    ELuaLockType_Entity = 1,
};

class LuaContext
{
public:
    // Kinds of context objects.
    static constexpr uint32_t OBJECT_PATH = 20;
    static constexpr uint32_t OBJECT_CHARACTER = 22;
    // How long a script waits for an entity lock before the call gives up on it.
    static constexpr unsigned int LOCK_TIMEOUT_MS = 100;

    struct Object_t
    {
        explicit Object_t(uint32_t kind) : m_Kind(kind) {}
        virtual ~Object_t() = default;
        uint32_t const m_Kind;
    };
    struct CharacterObject_t : Object_t
    {
        explicit CharacterObject_t(SharedPointer<CharacterBase> character)
            : Object_t(OBJECT_CHARACTER), m_Character(std::move(character))
        {
        }
        SharedPointer<CharacterBase> m_Character;
    };

    explicit LuaContext(TIME time) : m_Time(time) {}
    LuaContext(LuaContext const&) = delete;
    LuaContext& operator=(LuaContext const&) = delete;
    ~LuaContext();

    TIME GetTime() const { return m_Time; }
    // Appends the object; its handle for the script.
    void* AddObject(SharedPointer<Object_t> const& object);
    // The object of a handle; empty for a handle out of range.
    SharedPointer<Object_t> GetObject(void const* handle) const;

    // Takes an entity lock for the call (waiting at most LOCK_TIMEOUT_MS); true when it is held,
    // also when the call already held it.
    bool AcquireLock(ELuaLockType type, uint64_t lockId, MutexBase& mutex);
    // Releases the held locks that conflict with a lock of `type` about to be taken: all of them
    // for type 0, those of another type otherwise.
    void UnlockConflictingMutexes(ELuaLockType type);
    bool HoldsLock(uint64_t lockId) const;

    // Makes the context the one of the state's running call (null: none) and finds it again.
    static void Attach(lua_State* state, LuaContext* context);
    static LuaContext* Get(lua_State* state);

private:
    struct Held_t
    {
        ELuaLockType m_Type;
        uint64_t m_ID;
        MutexBase* m_Mutex;
    };
    TIME m_Time;
    std::vector<SharedPointer<Object_t>> m_Objects;
    std::vector<Held_t> m_Locks;
};

namespace LuaAdditionalFunctions
{
// The lock identifier of a character for script locking: its default mutex's address.
uint64_t GetLockID(CharacterBase const& character);
} // namespace LuaAdditionalFunctions

namespace LuaCommon
{
// The values of a sequence table at the stack index. For numbers: empty unless every entry of
// the table is a number under the keys 1..n.
template <class T>
std::vector<T> ReadArrayFromLua(lua_State* state, int index);
template <>
std::vector<double> ReadArrayFromLua<double>(lua_State* state, int index);
} // namespace LuaCommon
