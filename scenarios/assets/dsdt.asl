/*
 * The platform DSDT of the default scenario: the host-router NVS area as
 * TNVB/TNVL constants, an operation region over it, and the two controller
 * methods that the driver renames at the end of DXE.
 */
DefinitionBlock ("", "DSDT", 2, "OEMID ", "ROUTER  ", 0x00000001)
{
    Method (CALA, 0, NotSerialized)
    {
        Return (\ATBT ())
    }

    Name (TNVB, 0xFFFF0000)
    Name (TNVL, 0xAA55)

    OperationRegion (TNVA, SystemMemory, TNVB, TNVL)
    Field (TNVA, AnyAcc, Lock, Preserve)
    {
        Offset (0x20),
        CTE0, 8,
        CTE1, 8,
        Offset (0x43),
        ADON, 8,
        BOOT, 8
    }

    Method (ATBT, 0, NotSerialized)
    {
        Return (CTE0)
    }

    Method (BTBT, 1, Serialized)
    {
        Local0 = Zero
        If ((Arg0 == One))
        {
            Local0 = CTE1
            Local1 = ADON
            Local2 = BOOT
            Local0 += Local1
            Local0 += Local2
        }
        Else
        {
            Local0 = 0x12345678
            Local1 = 0x9ABCDEF0
            Local0 ^= Local1
            Local2 = (Local0 >> 0x10)
            Local0 |= Local2
        }

        Return (Local0)
    }
}
