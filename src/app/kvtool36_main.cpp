// Program entry; the start-up loop lives in app/program.cpp.
int main() { return 0; }
