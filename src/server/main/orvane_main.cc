// Entry point of the Orvane daemon.
int main() { return 0; }
