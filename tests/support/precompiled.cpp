// The source the test programs' precompiled headers are made with
// (tests/CMakeLists.txt); it holds no code of its own.
