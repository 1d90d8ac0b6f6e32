// The unit that builds the test programs' precompiled header (test_pch); it has no code.
