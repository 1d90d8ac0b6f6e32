// The unit that builds the test bed's precompiled header (testbed_prebuilt_headers); it has no code.
