// The smallest C++ program, built like parprep: its memory is what the C++ runtime alone costs.
int main() {}
