// Process entry of the dedicated server.
#include <cstdio>

int main(int, char**)
{
    std::puts("voxelspace-server: the server core is not built yet; nothing to run.");
    return 0;
}
