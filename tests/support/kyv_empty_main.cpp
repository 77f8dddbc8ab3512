// The program of the link checks in tests/CMakeLists.txt: it uses nothing, so
// every unit of the layer linked whole into it must find its symbols below.
int main() { return 0; }
