# mDNS discovery: the TXT record of a resolved service.
pelora_fuzzer(fuzz_mdns_resolver)
