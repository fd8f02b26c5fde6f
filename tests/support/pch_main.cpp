// Owner of the test programs' precompiled header (tests/CMakeLists.txt); it
// runs nothing.
int main() { return 0; }
