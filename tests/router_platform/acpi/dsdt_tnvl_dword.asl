/*
 * A DSDT whose TNVL is declared with a DWord constant: the driver's Word
 * patch must refuse it and leave the table alone.
 */
DefinitionBlock ("", "DSDT", 2, "OEMID ", "ROUTER  ", 0x00000001)
{
    Name (TNVB, 0xFFFF0000)
    Name (TNVL, 0x0001AA55)
}
