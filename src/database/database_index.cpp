// The node walk of index images: everything about an image that does not depend on the key type.
#include "database/database.h"

#include "common/logger.h"

#include <algorithm>
#include <unordered_set>

namespace DatabaseIndexImage
{
namespace
{
// Row ids are read in slices of this many bytes, so that one node with many ids needs no buffer
// of its full size on top of the index it fills.
constexpr uint64_t IdSliceBytes = 64 * 1024;

bool ReadAt(ReadOnlyFileBase_t& file, uint64_t offset, void* buffer, uint64_t size)
{
    if (file.MoveFilePointer(static_cast<long>(offset), ReadOnlyFileBase_t::FILE_BEGIN) != 0)
        return false;
    unsigned int done = 0;
    return size == 0 || (file.Read(buffer, static_cast<unsigned int>(size), done) == 0 && done == size);
}
}  // namespace

bool Walk(ReadOnlyFileBase_t& file, uint64_t offset, NodeVisitor const& visit)
{
    uint64_t const fileSize = file.GetSize();
    // The records of a valid image do not overlap, so together they fit in the file. Charging
    // every node against the file size bounds the nodes, the ids and the memory of any image,
    // however its offsets point.
    uint64_t budget = fileSize;
    std::vector<uint64_t> pending{offset};
    std::unordered_set<uint64_t> seen;
    std::vector<uint8_t> key;
    std::vector<uint64_t> ids;
    std::vector<uint8_t> raw;
    while (!pending.empty())
    {
        uint64_t const at = pending.back();
        pending.pop_back();
        // A node reached twice means a cycle or a shared subtree: not a tree, not an image.
        if (!seen.insert(at).second)
            return false;
        if (at > fileSize || fileSize - at < NodeHeadSize || budget < NodeHeadSize)
            return false;
        uint8_t head[NodeHeadSize];
        if (!ReadAt(file, at, head, NodeHeadSize))
            return false;
        uint64_t count = 0;
        uint64_t firstChild = 0;
        uint64_t secondChild = 0;
        uint32_t keySize = 0;
        Network::CBuffer_t cursor(head, NodeHeadSize);
        if (!Network::TryDeserialize(cursor, count, firstChild, secondChild, keySize))
            return false;
        uint64_t const left = fileSize - at - NodeHeadSize;
        if (keySize > left || count > (left - keySize) / 8)
            return false;
        uint64_t const recordSize = NodeHeadSize + keySize + count * 8;
        if (recordSize > budget)
            return false;
        budget -= recordSize;

        key.resize(keySize);
        if (!ReadAt(file, at + NodeHeadSize, key.data(), keySize))
            return false;
        ids.resize(count);
        for (uint64_t done = 0; done < count;)
        {
            uint64_t const slice = std::min<uint64_t>(count - done, IdSliceBytes / 8);
            raw.resize(slice * 8);
            if (!ReadAt(file, at + NodeHeadSize + keySize + done * 8, raw.data(), slice * 8))
                return false;
            Network::CBuffer_t idCursor(raw.data(), raw.size());
            for (uint64_t i = 0; i < slice; ++i)
                Network::TryDeserialize(idCursor, ids[done + i]);
            done += slice;
        }
        if (!visit(key.data(), keySize, ids.data(), count))
            return false;
        // Second child first on the stack, so that the first child's subtree is walked first.
        if (secondChild != NoChild)
            pending.push_back(secondChild);
        if (firstChild != NoChild)
            pending.push_back(firstChild);
    }
    return true;
}

void ReportRefused(std::string const& tableFile, std::string const& indexName)
{
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_WARNING,
                  "The stored image of index \"" + indexName + "\" of \"" + tableFile +
                      "\" is damaged or does not match the table; the index was rebuilt from the rows.");
}
}  // namespace DatabaseIndexImage
