// Exports for the module-binding tests.
extern "C" int vyTestAdd(int a, int b) { return a + b; }
extern "C" int vyTestAnswer() { return 42; }
