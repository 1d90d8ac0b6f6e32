// The unit that builds the test bed's precompiled header (testbed_pch); it has no code.
