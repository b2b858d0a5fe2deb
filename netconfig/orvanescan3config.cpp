// orvanescan3config (stub).
int main() { return 0; }
