// The folders the tests use: the source root, the test's own module folder under tests/, and
// the server binary. Defined in a file that the build generates per test program; the test
// sources reach them through VS_SOURCE_DIR, VS_TEST_DATA_DIR and VS_SERVER_BINARY.
#pragma once

namespace vstest
{
char const* SourceDir();
char const* TestDataDir();
char const* ServerBinary();
}
