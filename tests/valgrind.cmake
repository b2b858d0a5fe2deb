# valgrind memcheck of scanimage with the backend (plain builds only).
pelora_py_test(test_valgrind FILE test_valgrind.py LOCK LABELS "valgrind;nosan" TIMEOUT 900)
