// The unit that builds the test programs' precompiled header (test_prebuilt_headers); it has no code.
