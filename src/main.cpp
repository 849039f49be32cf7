// Start-up is assembled here as the subsystems land.
int main() { return 0; }
