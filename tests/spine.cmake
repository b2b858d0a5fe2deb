# Backend spine: entry points, settings, log, allocator, SANE support routines.
