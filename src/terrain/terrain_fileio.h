// The file operations that the column file and the terrain globals share: each asks the test hook
// (`Terrain::ColumnFileIoHook`) first, so tests can make any step fail.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "terrain/terrain.h"

namespace TerrainFileIo
{
inline bool MayDo(Terrain::EColumnFileIo operation)
{
    return Terrain::ColumnFileIoHook == nullptr || Terrain::ColumnFileIoHook(operation);
}

// Makes the entries of `folder` (the working folder when empty) durable.
inline bool SyncFolder(std::string const& folder)
{
    if (!MayDo(Terrain::EColumnFileIo::DirectorySync))
        return false;
    int const descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool const ok = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return ok;
}
} // namespace TerrainFileIo
