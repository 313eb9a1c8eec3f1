/* A program that does nothing: the updater tests read only the version marker that the build
   stamps into its copies. */
int main(void)
{
    return 0;
}
